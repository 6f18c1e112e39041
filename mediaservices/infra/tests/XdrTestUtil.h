// Helpers for the codec tests: hex texts, encode/decode of one record, and a
// filler that populates any record through its own visiting routine.
#pragma once

#include "qmx/CppXdr.h"

#include <QByteArray>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace qmxtest {

inline QByteArray hexBytes(const char* text) {
    QByteArray compact;
    for (const char* p = text; *p; ++p)
        if (std::isxdigit(static_cast<unsigned char>(*p))) compact += *p;
    return QByteArray::fromHex(compact);
}

inline std::string hexOf(const QByteArray& b) {
    std::string out;
    const QByteArray h = b.toHex();
    for (int i = 0; i < h.size(); i += 2) {
        if (i) out += (i % 8 == 0) ? " | " : " ";
        out += h.mid(i, 2).toStdString();
    }
    return out;
}

template <typename T>
QByteArray encode(T& value) {
    qmx::CppXdrWriter w;
    w.handle(nullptr, value);
    return w.getOutput();
}

template <typename T>
void release(T& value) {
    qmx::CppXdrDtor d;
    d.handle(nullptr, value);
}

// A zero-filled record decoded from bytes, freed when it goes.
template <typename T>
struct Decoded {
    T value;
    bool ok = false;
    explicit Decoded(const QByteArray& bytes, bool emptyStrings = false) {
        std::memset(static_cast<void*>(&value), 0, sizeof value);
        qmx::CppXdrReader r(bytes, emptyStrings);
        try {
            r.handle(nullptr, value);
            ok = true;
        } catch (const qmx::CppXdr::CppXdrError&) {
        }
    }
    ~Decoded() { release(value); }
    Decoded(const Decoded&) = delete;
    Decoded& operator=(const Decoded&) = delete;
};

template <typename T>
QString dump(T& value) {
    qmx::CppXdrToString s;
    s.handle(nullptr, value);
    return s.getString();
}

inline sockaddr_storage ipv4(const char* ip, uint16_t port) {
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip, &a->sin_addr);
    return ss;
}

inline sockaddr_storage ipv6(const char* ip, uint16_t port) {
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    return ss;
}

inline unsigned char* ustr(const char* s) { return reinterpret_cast<unsigned char*>(::strdup(s)); }

// Populates a record as a decoder would, with made-up values: every string and
// optional element present, every list of two, union selectors small enough to
// name an arm, addresses IPv4.
class Filler : public qmx::CppXdr {
public:
    // Selectors cycle through 0..modulus-1; above 3 some name no arm and the fill throws.
    explicit Filler(uint32_t modulus = 3, uint32_t start = 0) : _mod(modulus), _n(start) {}
    using qmx::CppXdr::handle;
    Direction getDirection() const override { return Decode; }
    void handle(const char* name, uint32_t& value) override {
        value = name == DONT_PRINT ? 2 : (_n++ % _mod);
    }
    void handle(const char*, uint64_t& value) override { value = 0x0102030405060708ull + _n++; }
    void handle(const char*, uint32_t& len, unsigned char*& data) override {
        len = 3 + (_n++ % 4);
        data = static_cast<unsigned char*>(std::malloc(len));
        for (uint32_t i = 0; i < len; ++i) data[i] = static_cast<unsigned char>(0xA0 + i);
    }
    void beginShrinkable(const char*) override {}
    void endShrinkable() override {}

protected:
    void handleString(const char*, char*& str) override {
        const std::string s = "s" + std::to_string(_n++);
        str = ::strdup(s.c_str());
    }
    void handleNullString(const char*, char*&) override {}
    void preHandlingList(const char*, void*& array, uint32_t bytes) override { array = std::calloc(1, bytes); }
    void postHandlingList(const char*, uint32_t, void*&) override {}
    void handleCompactVector(const char*, uint32_t count, unsigned char* bytes) override {
        for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(0x10 + i);
    }

private:
    uint32_t _mod;
    uint32_t _n;
};

}  // namespace qmxtest
