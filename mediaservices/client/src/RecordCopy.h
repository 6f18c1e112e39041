// Deep copies and releases of wire records: a copy is the source encoded and
// decoded into a zeroed target, so it shares nothing with the source.
#pragma once

#include "qmx/CppXdr.h"
#include "qmx/Errors.h"

#include <cstdlib>
#include <cstring>

namespace qmx {

// Releases everything the record owns and zeroes it.
template <typename T>
void releaseRecord(T& record) {
    CppXdrDtor dtor;
    dtor.handle(nullptr, record);
    std::memset(static_cast<void*>(&record), 0, sizeof(T));
}

// Zeroes the target and copies into it: 0, or -1 with the target empty
// (a record that cannot be encoded, such as a list above the wire limit).
template <typename T>
int copyRecord(const T& from, T& to) {
    std::memset(static_cast<void*>(&to), 0, sizeof(T));
    try {
        CppXdrWriter writer;
        writer.handle(nullptr, const_cast<T&>(from));
        CppXdrReader reader(writer.getOutput(), false);
        reader.handle(nullptr, to);
    } catch (const CppXdr::CppXdrError&) {
        releaseRecord(to);
        return QMX_ERR_FAILED;
    } catch (const std::bad_alloc&) {
        releaseRecord(to);
        return QMX_ERR_FAILED;
    }
    return QMX_OK;
}

// A new zeroed block, or null.
template <typename T>
T* zeroedBlock() {
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// A new zeroed block holding a copy, or null.
template <typename T>
T* newCopy(const T& from) {
    T* to = static_cast<T*>(std::calloc(1, sizeof(T)));
    if (!to) return nullptr;
    if (copyRecord(from, *to) != QMX_OK) {
        std::free(to);
        return nullptr;
    }
    return to;
}

template <typename T>
void freeRecordBlock(T* record) {
    if (!record) return;
    releaseRecord(*record);
    std::free(record);
}

// The properties setter and getter that session, flow and client attributes
// share, checks and messages included (recordNull: the caller's record is NULL).
int propertiesSet(qmx_map_t* target, bool recordNull, const qmx_map_t* properties);
int propertiesGet(const qmx_map_t* source, bool recordNull, qmx_map_t** out);

}  // namespace qmx
