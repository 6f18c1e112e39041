/*
 * Converts records to and from XDR, a format of big-endian words padded to four bytes, and also
 * sizes, frees and prints them. A record is walked field by field through one set of handlers, and
 * the subclass in use decides what happens to a field. The base class reduces bools, small
 * integers, doubles, strings and socket addresses to a few primitive handlers that the subclasses
 * implement. Lists are bracketed by preHandlingList and postHandlingList, and extensible structs
 * by beginShrinkable and endShrinkable, which have to be called in matching pairs. Errors leave as
 * CppXdrError; what the reader allocates is released by the CppXdrDtor walk.
 */
#include "qmx/CppXdr.h"

#include "qmx/Logger.h"

#include <QTextStream>

#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qmx {

// Recognised by its address, not by its text, so a caller has to pass this very pointer to keep a
// field out of the dump.
const char* const CppXdr::DONT_PRINT = "";
// A null name makes the base handlers put in the type's name, such as "bool" or "double".
const char* const CppXdr::PRINT_TYPENAME = nullptr;
// Nesting adds this text to the indent and later chops off the same number of characters.
const QString CppXdrToString::_indentStep = QStringLiteral("    ");

// ---- base ----

CppXdr::~CppXdr() = default;

// Does not return, and callers such as room() rely on that: nothing follows the call there.
void CppXdr::fail(const QString& message) {
    log_error(message);
    throw CppXdrError();
}

void CppXdr::fail() {
    throw CppXdrError();
}

// The default accepts any count, as there is no input to measure it against; the reader overrides
// it with a check on the bytes left.
bool CppXdr::listFits(uint32_t) const { return true; }

// A union whose discriminator matches no known arm is an error, except while freeing: a throw
// there would stop the walk and leave the rest of the record allocated.
void CppXdr::unknownArm() {
    if (getDirection() != Free) fail();
}

// Sends the bit pattern as a 64-bit integer, so 1.0 goes out as 3F F0 followed by six zero bytes.
// The value is stored back on decoding only, which leaves a shared record untouched in the other
// directions.
void CppXdr::handle(const char* name, double& value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    handle(name ? name : "double", bits);
    if (getDirection() == Decode) std::memcpy(&value, &bits, sizeof bits);
}

// A presence word goes first, then the string if there is one: "abc" becomes the words 1 and 3,
// then 61 62 63 00, twelve bytes in all. When decoding, the initial value of present is
// overwritten from the wire. If the payload has already ended, the word reads as 0 and the string
// counts as absent.
void CppXdr::handle(const char* name, char*& str) {
    if (!name) name = "char*";
    bool present = str != nullptr;
    handle(DONT_PRINT, present);
    if (present)
        handleString(name, str);
    else
        handleNullString(name, str);
}

void CppXdr::handle(const char* name, unsigned char*& str) {
    char* s = reinterpret_cast<char*>(str);
    handle(name ? name : "uchar_t*", s);
    // Only a reader changes the pointer: a writer leaves the record it reads
    // untouched, so that threads may send one shared record.
    if (s != reinterpret_cast<char*>(str)) str = reinterpret_cast<unsigned char*>(s);
}

// Written as 0 or 1; on reading, any nonzero word counts as true.
template <> void CppXdr::handle<bool>(const char* name, bool& value) {
    uint32_t w = value ? 1 : 0;
    handle(name ? name : "bool", w);
    if (getDirection() == Decode) value = w != 0;
}

namespace {
// Carries a small integer in a full word, sign-extended if signed, so int8 -1 travels as FFFFFFFF.
// On decoding, a word outside lo..hi throws and is not cut down: 300 for a uint8 is refused where
// a plain cast would give 44. The target keeps its old value in that case.
template <typename T>
void narrow(CppXdr& x, const char* name, const char* typeName, const char* rangeName, T& value, int64_t lo,
            int64_t hi, bool isSigned) {
    uint32_t w = isSigned ? static_cast<uint32_t>(static_cast<int32_t>(value)) : static_cast<uint32_t>(value);
    x.handle(name ? name : typeName, w);
    if (x.getDirection() != CppXdr::Decode) return;
    const int64_t v = isSigned ? static_cast<int64_t>(static_cast<int32_t>(w)) : static_cast<int64_t>(w);
    if (v < lo || v > hi) {
        log_error(QStringLiteral("XDR: Number too big to fit a %1: %2").arg(rangeName).arg(v));
        throw CppXdr::CppXdrError();
    }
    value = static_cast<T>(v);
}
}  // namespace

template <> void CppXdr::handle<unsigned char>(const char* name, unsigned char& value) {
    narrow(*this, name, "uint8_t", "uint8", value, 0, 255, false);
}
template <> void CppXdr::handle<char>(const char* name, char& value) {
    narrow(*this, name, "int8_t", "int8", value, -128, 127, true);
}
template <> void CppXdr::handle<signed char>(const char* name, signed char& value) {
    narrow(*this, name, "int8_t", "int8", value, -128, 127, true);
}
template <> void CppXdr::handle<unsigned short>(const char* name, unsigned short& value) {
    narrow(*this, name, "uint16_t", "uint16", value, 0, 65535, false);
}
template <> void CppXdr::handle<short>(const char* name, short& value) {
    narrow(*this, name, "int16_t", "int16", value, -32768, 32767, true);
}
// All 32 bits are meaningful here, so unlike the narrower types there is no range to check.
template <> void CppXdr::handle<int>(const char* name, int& value) {
    uint32_t w = static_cast<uint32_t>(value);
    handle(name ? name : "int32_t", w);
    if (getDirection() == Decode) value = static_cast<int>(w);
}
template <> void CppXdr::handle<int64_t>(const char* name, int64_t& value) {
    uint64_t w = static_cast<uint64_t>(value);
    handle(name ? name : "int64_t", w);
    if (getDirection() == Decode) value = static_cast<int64_t>(w);
}

// Bytes are packed instead of going through handle one by one, which would take a word for each.
// No count is written; both sides have to know it.
template <> void CppXdr::handleVector<char>(const char* name, uint32_t count, char* bytes) {
    handleCompactVector(name ? name : "char*", count, reinterpret_cast<unsigned char*>(bytes));
}
template <> void CppXdr::handleVector<unsigned char>(const char* name, uint32_t count, unsigned char* bytes) {
    handleCompactVector(name ? name : "uint8_t*", count, bytes);
}

// The wire holds a zero word in this place. If a peer sends something else, a byte array follows,
// which is read and dropped so that the position lands on the next field.
void CppXdr::handleReserved(void*& reserved) {
    uint32_t w = 0;
    handle(DONT_PRINT, w);
    if (getDirection() == Decode && w != 0) {
        uint32_t len = 0;
        unsigned char* data = nullptr;
        handle("reserved(ignored)", len, data);
        std::free(data);
    }
    // Stored only when it changes, so that threads may send one shared record.
    if (reserved) reserved = nullptr;
}

// An IPv4 address takes three words (family, port, address), an IPv6 address six, and family 0
// just the first two. Freeing has nothing to do, as the address lies inside the record.
template <> void CppXdr::handle<sockaddr_storage>(const char* name, sockaddr_storage& addr) {
    const Direction d = getDirection();
    if (d == Free) return;
    // The wire knows IPv4 as 2 and IPv6 as 10, whatever the local numbers are.
    uint16_t family = addr.ss_family;
    if (d != Decode) {
        if (family == AF_INET6) family = 10;
        else if (family == AF_INET) family = 2;
    }
    handle(DONT_PRINT, family);
    if (d == Decode) addr.ss_family = family == 10 ? AF_INET6 : (family == 2 ? AF_INET : family);
    const int local = addr.ss_family;
    // Family 0 stands for no address and passes; other families have no wire form here.
    if (local != 0 && local != AF_INET && local != AF_INET6) fail();
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    // sin_port and sin6_port share their place.
    uint16_t port = ntohs(v4->sin_port);
    // The port is swapped to host order because the word handler does its own big-endian
    // conversion. A zero port is left out of the dump but still written to the wire.
    handle(port != 0 || d == Decode ? "addr_port" : DONT_PRINT, port);
    if (d == Decode) v4->sin_port = htons(port);
    // The address is in network order in memory already, so it is copied as raw bytes without
    // swapping.
    if (local == AF_INET) handleVector("addr", 4, reinterpret_cast<unsigned char*>(&v4->sin_addr));
    else if (local == AF_INET6) handleVector("addr", 16, reinterpret_cast<unsigned char*>(&v6->sin6_addr));
    (void)name;
}

// ---- reader ----

CppXdrReader::CppXdrReader(const QByteArray& payload, bool emptyStrings)
    : _payload(payload),
      _data(reinterpret_cast<const unsigned char*>(_payload.constData())),
      _end(static_cast<uint32_t>(_payload.size())),
      _emptyStrings(emptyStrings) {}

// Has three outcomes. With n bytes left it returns true; exactly at the end it returns false and
// the caller falls back to a default, which lets a shorter record be read; with some bytes left
// but too few it throws. At position 8 with the end at 12, room(4) is true and room(8) throws. The
// sum is taken in 64 bits so that a huge n cannot wrap.
bool CppXdrReader::room(uint32_t n) {
    if (static_cast<uint64_t>(_pos) + n <= _end) return true;
    if (_pos == _end) return false;
    fail(QStringLiteral("XDR: Half consumed bytes remaining"));
}

// Assumes that an element takes at least one word, so 40 bytes left admit 10 elements. In 32 bits
// a count of 0x40000000 would multiply to 0 and pass.
bool CppXdrReader::listFits(uint32_t count) const {
    return static_cast<uint64_t>(count) * 4u <= _end - _pos;
}

void CppXdrReader::handle(const char*, uint32_t& value) {
    if (!room(4)) {
        value = 0;
        return;
    }
    const unsigned char* p = _data + _pos;
    value = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    _pos += 4;
}

void CppXdrReader::handle(const char*, uint64_t& value) {
    if (!room(8)) {
        value = 0;
        return;
    }
    const unsigned char* p = _data + _pos;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    value = v;
    _pos += 8;
}

// The outputs are cleared first and set last, so a throw in between leaves a null pointer that can
// still be freed. An empty array stays null with length 0.
void CppXdrReader::handle(const char* name, uint32_t& len, unsigned char*& data) {
    len = 0;
    data = nullptr;
    uint32_t n = 0;
    handle(DONT_PRINT, n);
    if (n > MAX_BYTES)
        fail(QStringLiteral("XDR: Byte array %1 too big: %2>%3").arg(name).arg(n).arg(MAX_BYTES));
    if (n == 0) return;
    const uint32_t padded = nextMultipleOfFour(n);
    // Checked before the allocation, so a length the payload cannot back reserves no memory.
    if (static_cast<uint64_t>(_pos) + padded > _end)
        fail(QStringLiteral("XDR: Trying to read bytes (%1) past the end of the chunk").arg(name));
    auto* p = static_cast<unsigned char*>(std::malloc(n));
    if (!p) fail();
    std::memcpy(p, _data + _pos, n);
    // The copy takes n bytes but the position also skips the padding: 5 bytes copied move it by 8.
    _pos += padded;
    data = p;
    len = n;
}

void CppXdrReader::handleString(const char* name, char*& str) {
    str = nullptr;
    uint32_t n = 0;
    handle(DONT_PRINT, n);
    if (n > MAX_STRING) fail(QStringLiteral("XDR: String %1 too big: %2>%3").arg(name).arg(n).arg(MAX_STRING));
    const uint32_t padded = nextMultipleOfFour(n);
    // An empty string needs no bytes and passes even at the end of the payload; a length with no
    // bytes behind it fails.
    if (!room(padded)) fail();
    // One extra byte for the terminator, which is not on the wire.
    auto* p = static_cast<char*>(std::malloc(n + 1));
    if (!p) fail();
    std::memcpy(p, _data + _pos, n);
    p[n] = '\0';
    _pos += padded;
    str = p;
}

// Normally leaves str alone, so the record has to start out zeroed. With _emptyStrings it becomes
// an empty string on the heap, which the freeing walk can release like any other.
void CppXdrReader::handleNullString(const char*, char*& str) {
    if (_emptyStrings) {
        str = static_cast<char*>(std::calloc(1, 1));
        if (!str) fail();
    }
}

// Zeroed memory means that elements not yet reached when decoding fails hold null pointers, which
// the freeing walk can pass to free.
void CppXdrReader::preHandlingList(const char*, void*& array, uint32_t bytes) {
    array = std::calloc(1, bytes);
    if (!array) fail();
}

void CppXdrReader::postHandlingList(const char*, uint32_t, void*&) {}

// At the end of the payload the destination keeps its contents, unlike the integers, which become
// 0.
void CppXdrReader::handleCompactVector(const char*, uint32_t count, unsigned char* bytes) {
    const uint32_t padded = nextMultipleOfFour(count);
    if (!room(padded)) return;
    std::memcpy(bytes, _data + _pos, count);
    _pos += padded;
}

// Narrows _end to the struct, so its fields cannot read into what follows. With the length word at
// 20 holding 12, the fields run from 24 to 36. If the payload has already ended, the end is still
// pushed to keep the pairs matched, and the fields take their defaults.
void CppXdrReader::beginShrinkable(const char* name) {
    if (_pos == _end) {
        _ends.push_back(_end);
        return;
    }
    uint32_t len = 0;
    handle(DONT_PRINT, len);
    const uint32_t left = _end - _pos;
    if (len > left)
        fail(QStringLiteral("XDR: Struct %1 bigger than the remaining bytes: %2>%3").arg(name).arg(len).arg(left));
    _ends.push_back(_end);
    _end = _pos + len;
}

// Jumps to the struct's end whatever was read, which skips trailing fields this side does not
// know, then restores the outer limit.
void CppXdrReader::endShrinkable() {
    _pos = _end;
    _end = _ends.back();
    _ends.pop_back();
}

// ---- writer ----

namespace {
// The buffer of the last writer on this thread whose output nobody kept: the
// next writer starts in it instead of allocating.
thread_local QByteArray t_spareOutput;
const int kInitialOutput = 480;       // most payloads; small enough for the allocator's fast path
const int kLargestSpare = 64 * 1024;  // larger buffers go back to the allocator
}  // namespace

// Swapping takes the spare away from the thread, so a second writer alive at the same time gets
// its own buffer. The buffer is sized to its full capacity; _size, not _out.size(), counts the
// bytes written.
CppXdrWriter::CppXdrWriter() {
    if (t_spareOutput.isDetached() && t_spareOutput.capacity() >= kInitialOutput) {
        _out.swap(t_spareOutput);
        _out.resize(_out.capacity());
    } else {
        _out.resize(kInitialOutput);
    }
}

// A caller that kept a copy of the output still shares the buffer, so it is not detached and is
// not reused.
CppXdrWriter::~CppXdrWriter() {
    if (_out.isDetached() && _out.capacity() <= kLargestSpare) t_spareOutput.swap(_out);
}

// Trims the slack behind the written bytes. Call it once the structs are closed, since an open one
// still has 0 as its length.
const QByteArray& CppXdrWriter::getOutput() const {
    if (_out.size() != _size) _out.resize(_size);
    return _out;
}

// The returned pointer is valid until the next grow, which may move the buffer. The bytes are not
// cleared, so the caller has to fill all n. With a 480-byte buffer and 478 used, a word needs 482
// and the buffer doubles to 960.
char* CppXdrWriter::grow(uint32_t n) {
    const int need = _size + static_cast<int>(n);
    if (need > _out.size()) _out.resize(std::max(need, _out.size() * 2));
    char* p = _out.data() + _size;
    _size = need;
    return p;
}

void CppXdrWriter::appendWord(uint32_t v) {
    char* p = grow(4);
    p[0] = char(v >> 24);
    p[1] = char(v >> 16);
    p[2] = char(v >> 8);
    p[3] = char(v);
}

void CppXdrWriter::appendPadded(const unsigned char* bytes, uint32_t n) {
    const uint32_t padded = nextMultipleOfFour(n);
    char* p = grow(padded);
    if (n) std::memcpy(p, bytes, n);
    // The buffer may hold an earlier payload, so the padding is zeroed explicitly.
    for (uint32_t i = n; i < padded; ++i) p[i] = 0;
}

void CppXdrWriter::handle(const char*, uint32_t& value) { appendWord(value); }

void CppXdrWriter::handle(const char*, uint64_t& value) {
    char* p = grow(8);
    for (int i = 0; i < 8; ++i) p[i] = char(value >> (56 - 8 * i));
}

void CppXdrWriter::handle(const char*, uint32_t& len, unsigned char*& data) {
    if (len > MAX_BYTES) fail(QStringLiteral("XDR: Byte array too big: %1>%2").arg(len).arg(MAX_BYTES));
    if (len && !data) fail(QStringLiteral("XDR: Byte array without its bytes"));
    appendWord(len);
    appendPadded(data, len);
}

// Expects a non-null string; the base handler sends null to handleNullString, where the presence
// word 0 has already said everything.
void CppXdrWriter::handleString(const char*, char*& str) {
    const size_t n = std::strlen(str);
    if (n > MAX_STRING) fail(QStringLiteral("XDR: String too big: %1>%2").arg(n).arg(MAX_STRING));
    appendWord(static_cast<uint32_t>(n));
    appendPadded(reinterpret_cast<const unsigned char*>(str), static_cast<uint32_t>(n));
}

void CppXdrWriter::handleNullString(const char*, char*&) {}
// Called for a count above 0 only: a count without its array would go out as
// the count alone, and the peer would read the next fields as the elements.
void CppXdrWriter::preHandlingList(const char* name, void*& array, uint32_t) {
    if (!array)
        fail(QStringLiteral("XDR: list %1 counted without its elements").arg(QString::fromLatin1(name ? name : "")));
}
void CppXdrWriter::postHandlingList(const char*, uint32_t, void*&) {}

void CppXdrWriter::handleCompactVector(const char*, uint32_t count, unsigned char* bytes) {
    appendPadded(bytes, count);
}

void CppXdrWriter::beginShrinkable(const char*) {
    // An offset is kept and not a pointer, because the buffer may move before the length is known.
    _starts.push_back(_size);
    appendWord(0);
}

void CppXdrWriter::endShrinkable() {
    const int start = _starts.back();
    _starts.pop_back();
    // The length leaves out its own word: a struct begun at 20 and ending at 36 gets 12, as
    // beginShrinkable in the reader expects.
    const uint32_t len = static_cast<uint32_t>(_size - start - 4);
    char* p = _out.data() + start;
    p[0] = char(len >> 24);
    p[1] = char(len >> 16);
    p[2] = char(len >> 8);
    p[3] = char(len);
}

// ---- sizer ----

void CppXdrSizer::handle(const char*, uint32_t&) { _size += 4; }
void CppXdrSizer::handle(const char*, uint64_t&) { _size += 8; }
// These sizes have to match what the writer appends, padding included. Limits and missing data are
// left for the writer to reject.
void CppXdrSizer::handle(const char*, uint32_t& len, unsigned char*&) { _size += 4 + nextMultipleOfFour(len); }
void CppXdrSizer::handleString(const char*, char*& str) {
    _size += 4 + nextMultipleOfFour(static_cast<uint32_t>(std::strlen(str)));
}
void CppXdrSizer::handleNullString(const char*, char*&) {}
void CppXdrSizer::preHandlingList(const char*, void*&, uint32_t) {}
void CppXdrSizer::postHandlingList(const char*, uint32_t, void*&) {}
void CppXdrSizer::handleCompactVector(const char*, uint32_t count, unsigned char*) { _size += nextMultipleOfFour(count); }
// The length word is counted here, so closing the struct adds nothing.
void CppXdrSizer::beginShrinkable(const char*) { _size += 4; }
void CppXdrSizer::endShrinkable() {}

// ---- free ----

void CppXdrDtor::handle(const char*, uint32_t&) {}
void CppXdrDtor::handle(const char*, uint64_t&) {}
// The pointer is freed but not reset, so a record can be walked by this class once.
void CppXdrDtor::handle(const char*, uint32_t&, unsigned char*& data) { std::free(data); }
void CppXdrDtor::handleString(const char*, char*& str) { std::free(str); }
void CppXdrDtor::handleNullString(const char*, char*& str) { std::free(str); }
void CppXdrDtor::preHandlingList(const char*, void*&, uint32_t) {}
// Runs after the elements, which live in this array and may own memory themselves.
void CppXdrDtor::postHandlingList(const char*, uint32_t, void*& array) { std::free(array); }
void CppXdrDtor::handleCompactVector(const char*, uint32_t, unsigned char*) {}
void CppXdrDtor::beginShrinkable(const char*) {}
void CppXdrDtor::endShrinkable() {}

// ---- dump ----

namespace {
// Strings under these exact names are printed as asterisks.
const QStringList& hiddenNames() {
    static const QStringList names{QStringLiteral("username"), QStringLiteral("password")};
    return names;
}

QString hex(const unsigned char* bytes, uint32_t n) {
    return "0x" + QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), static_cast<int>(n)).toHex());
}
}  // namespace

CppXdrToString::CppXdrToString(const QString& indent) : _indent(indent) {}

// The dump's values and opening lines pass through here, so this one test hides a DONT_PRINT field
// such as a presence word.
void CppXdrToString::line(const char* name, const QString& value) {
    if (name == DONT_PRINT) return;
    _text += _indent;
    _text += QString::fromLatin1(name ? name : "");
    _text += value;
    _text += QLatin1Char('\n');
}

QString CppXdrToString::getString() const {
    return _text.endsWith(QLatin1Char('\n')) ? _text.left(_text.size() - 1) : _text;
}

void CppXdrToString::handle(const char* name, uint32_t& value) { line(name, " = " + QString::number(value)); }
void CppXdrToString::handle(const char* name, uint64_t& value) { line(name, " = " + QString::number(value)); }

// Overridden because the base version would print the bit pattern as an integer. The stream's
// default precision gives six significant digits.
void CppXdrToString::handle(const char* name, double& value) {
    QString text;
    QTextStream s(&text);
    s << value;
    s.flush();
    line(name ? name : "double", " = " + text);
}

void CppXdrToString::handle(const char* name, uint32_t& len, unsigned char*& data) {
    // The innermost open struct decides: byte arrays directly inside one named "key" are masked.
    if (!_structs.isEmpty() && _structs.last() == QLatin1String("key"))
        line(name, QStringLiteral(" = ***"));
    else
        line(name, " = " + hex(data, data ? len : 0));
}

void CppXdrToString::handleString(const char* name, char*& str) {
    if (name && hiddenNames().contains(QLatin1String(name)))
        line(name, QStringLiteral(" = ***"));
    else
        line(name, " = " + QString::fromUtf8(str));
}

void CppXdrToString::handleNullString(const char* name, char*&) { line(name, QStringLiteral(" = <NULL>")); }

void CppXdrToString::preHandlingList(const char* name, void*&, uint32_t) {
    if (name == DONT_PRINT) return;
    line(name, QStringLiteral(" = ["));
    _indent += _indentStep;
}

void CppXdrToString::postHandlingList(const char* name, uint32_t count, void*&) {
    // An empty list had no preHandlingList call, so there is no indent to take back.
    if (name == DONT_PRINT || count == 0) return;
    _indent.chop(_indentStep.size());
}

void CppXdrToString::handleCompactVector(const char* name, uint32_t count, unsigned char* bytes) {
    line(name, " = " + hex(bytes, count));
}

void CppXdrToString::beginShrinkable(const char* name) {
    line(name, QStringLiteral(" = {"));
    _indent += _indentStep;
    _structs.append(QString::fromLatin1(name ? name : ""));
}

void CppXdrToString::endShrinkable() {
    // The indent is shortened first so that the brace lines up with the struct's opening line.
    _indent.chop(_indentStep.size());
    _structs.removeLast();
    _text += _indent + QStringLiteral("}\n");
}

}  // namespace qmx
