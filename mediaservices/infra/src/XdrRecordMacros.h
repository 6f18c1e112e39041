// One visiting routine per record: the routine walks the fields in wire order;
// the visitor decides whether that decodes, encodes, sizes, frees or dumps.
#pragma once

#include "qmx/CppXdr.h"

#define QMX_XDR_RECORD(T)                                                        \
    template <> const char* getQmxType<T>(const T*) { return #T; }               \
    static void visitFields(CppXdr& x, T& r);                                    \
    template <> void CppXdr::handle<T>(const char* name, T& value) {             \
        beginShrinkable(name ? name : #T);                                       \
        visitFields(*this, value);                                               \
        endShrinkable();                                                         \
    }                                                                            \
    static void visitFields(CppXdr& x, T& r)

#define QMX_XDR_ENUM(T, N)                                                       \
    template <> void CppXdr::handle<T>(const char* name, T& value) {             \
        uint32_t w = static_cast<uint32_t>(value);                               \
        handle(name ? name : N, w);                                              \
        if (getDirection() == Decode) value = static_cast<T>(w);                 \
    }
