// Deep copies and releases of wire records for the family functions: a copy
// is the value encoded and decoded into a zeroed target.
#pragma once

#include "qmx/CppXdr.h"
#include "qmx/Errors.h"

#include <cstdlib>
#include <cstring>

namespace qmx {

// Releases what the record owns and leaves it zeroed.
template <typename T>
void releaseRecord(T& record) {
    CppXdrDtor dtor;
    dtor.handle(nullptr, record);
    std::memset(static_cast<void*>(&record), 0, sizeof(T));
}

// Releases what the record owns, then the block; NULL is ignored.
template <typename T>
void freeRecordBlock(T* record) {
    if (!record) return;
    releaseRecord(*record);
    std::free(record);
}

// 0, or -1 with the target zeroed and nothing kept.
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
    }
    return QMX_OK;
}

template <typename T>
T* zeroedBlock() {
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

}  // namespace qmx
