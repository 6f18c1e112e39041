// What every service stub shares: one RPC per operation over the client's
// endpoint, request values encoded in order, answer values decoded into
// zeroed storage.
#pragma once

#include "StubClasses.h"
#include "qmx/CppXdr.h"

#include <QByteArray>

#include <cstring>
#include <functional>

namespace qmx {

typedef std::function<void(CppXdr&)> Visit;

// The answer values after the result code: nothing leaves the zeroed output;
// a decoding error releases what was read and gives -1.
int decodeAnswer(const QByteArray& rest, const Visit& answer, const Visit& release);

// One RPC; release undoes a partial decode. A request that does not encode
// gives -3 with nothing sent.
int rpcCall(quint16 fid, const Visit& request, const Visit& answer, const Visit& release);

template <typename T>
Visit visitOf(T& value) {
    return [&value](CppXdr& x) { x.handle(nullptr, value); };
}

template <typename T>
Visit visitOfConst(const T& value) {
    // The writer only reads; the visitor interface is shared with the reader.
    return [&value](CppXdr& x) { x.handle(nullptr, const_cast<T&>(value)); };
}

// Releases what a failed decode left in value and clears it: the caller's
// record is empty and freeable again, with no pointer to freed memory in it.
template <typename T>
Visit releaseOf(T& value) {
    return [&value](CppXdr& x) {
        x.handle(nullptr, value);
        std::memset(static_cast<void*>(&value), 0, sizeof value);
    };
}

// Decodes one answer record of type T and frees it: 0 or -1 (the fuzz entry).
template <typename T>
int decodeAndFree(const QByteArray& rest) {
    T value{};
    const int r = decodeAnswer(rest, visitOf(value), visitOf(value));
    if (r == 0) {
        CppXdrDtor dtor;
        dtor.handle(nullptr, value);
    }
    return r;
}

// Per family: decodes the answer of one of its function ids; false when the id
// is not the family's.
bool decodeNeighborAnswer(quint16 fid, const QByteArray& rest, int& result);
bool decodeLocationAnswer(quint16 fid, const QByteArray& rest, int& result);
bool decodeSessionAnswer(quint16 fid, const QByteArray& rest, int& result);
bool decodeMonitoringAnswer(quint16 fid, const QByteArray& rest, int& result);
bool decodePathmarkAnswer(quint16 fid, const QByteArray& rest, int& result);
bool decodeServiceDiscoveryAnswer(quint16 fid, const QByteArray& rest, int& result);
bool decodeRegistrationAnswer(quint16 fid, const QByteArray& rest, int& result);
bool decodeMetadataAnswer(quint16 fid, const QByteArray& rest, int& result);
bool decodeThresholdAnswer(quint16 fid, const QByteArray& rest, int& result);

}  // namespace qmx
