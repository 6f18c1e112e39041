/*
 * Sorts ASCII characters into classes and measures how much of a counted text forms a host name,
 * an IP address, a line end or a run of one class. classOf fills kTable at compile time, and the
 * scanners here test characters through has. Results are lengths from the start of the text, with
 * 0 for no match. A match can be shorter than the text, so the caller must look at what follows
 * it. Dotted IPv4 parts are left to NetAddr_decodeIPv4Addr.
 */
#include "commontok.h"

#include <glib.h>

#include <cstring>

#include "netaddr.h"

namespace {

// Collects the bits of all classes that contain c. For example 'a' gets CC_LOWER and CC_HEX,
// 0x202, and '%' gets CC_ESCAPE along with the token and word extras that list it.
constexpr uint32_t classOf(char c)
{
    uint32_t m = 0;
    if (c >= 'A' && c <= 'Z') m |= CC_UPPER;
    if (c >= 'a' && c <= 'z') m |= CC_LOWER;
    if (c >= '0' && c <= '9') m |= CC_DIGIT | CC_HEX;
    if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) m |= CC_HEX;
    auto in = [c](const char* set) {
        // The loop ends at the set's NUL before comparing it, so the character 0 belongs to no
        // set.
        for (const char* p = set; *p; ++p)
            if (*p == c) return true;
        return false;
    };
    if (in("$&+,/;=?")) m |= CC_USER_UNRESERVED;
    if (in("$&+,=")) m |= CC_PASSWORD_EXTRA;
    if (in("$&+/:[]")) m |= CC_PARAM_UNRESERVED;
    if (in("$+/:?[]")) m |= CC_HNV_UNRESERVED;
    if (in("!'()*-._~")) m |= CC_MARK;
    if (c == '%') m |= CC_ESCAPE;
    if (in("!%'*+-._`~")) m |= CC_TOKEN_EXTRA;
    if (c == '\t' || c == ' ') m |= CC_WSP | CC_BLANK | CC_SP_TAB;
    if (c == '\t' || c == ' ' || in("$&+,/:;=?@")) m |= CC_WSP_SEPARATORS;
    if (c == '\t' || c == ' ' || in("!\"%'()*+-./:<>?[\\]_`{}~")) m |= CC_WSP_WORD_EXTRA;
    if (in("\"#$&'*+-./:;=?@[]^_`{|}~")) m |= CC_WORD_EXTRA;
    if (c == '-') m |= CC_DASH;
    if (c == '_') m |= CC_UNDERSCORE;
    if (in("+/=")) m |= CC_BASE64_EXTRA;
    if (in("+/")) m |= CC_BASE64_NOPAD_EXTRA;
    return m;
}

struct ClassTable {
    uint32_t v[128];
    // v() zeroes the array first; a constexpr constructor may not leave members uninitialized
    // before C++20.
    constexpr ClassTable() : v()
    {
        for (int i = 0; i < 128; ++i) v[i] = classOf(char(i));
    }
};

constexpr ClassTable kTable;

inline bool has(char c, uint32_t mask)
{
    // char may be signed, so a byte from 0x80 up could become a negative index. After the cast
    // such bytes fail the range test and belong to no class.
    unsigned char u = static_cast<unsigned char>(c);
    return u < 128 && (kTable.v[u] & mask) != 0;
}

// Logs through the runtime's warning channel (domain "SIP", no task).
void logWarning(const char* fmt, int value) { g_log("SIP", G_LOG_LEVEL_WARNING, fmt, value); }

// One label: first character in `first`, then letters, digits and '-'; when
// it runs to the end of the text, its last character must be in `last`.
uint32_t label(const char* t, uint32_t n, uint32_t first, uint32_t last)
{
    if (n == 0 || !has(t[0], first)) return 0;
    uint32_t i = 1;
    while (i < n && has(t[i], CC_ALNUM | CC_DASH)) ++i;
    // The last character matters only at the end of the text: "ab-" gives 0, but "ab-:" gives 3.
    if (i == n && !has(t[n - 1], last)) return 0;
    return i;
}

// Each label costs one recursive call, so this bounds the stack used by a long dotted text.
const int kMaxHostDepth = 200;

// A label starting with a letter or '_' may end the name; one starting with a digit needs a dot
// and a valid rest. "1.example.com" gives 1 + 1 + 11 = 13, while "10.20" gives 0 because no label
// can end it.
uint32_t hostname(const char* t, uint32_t n, int depth)
{
    if (depth >= kMaxHostDepth) {
        logWarning("SIP: commontok - max recursive depth %d hit for host name", depth);
        return 0;
    }
    uint32_t top = label(t, n, CC_ALPHA | CC_UNDERSCORE, CC_ALNUM);
    if (top == 0) {
        uint32_t d = label(t, n, CC_ALNUM, CC_ALNUM);
        if (d == 0 || d >= n || t[d] != '.') return 0;
        uint32_t rest = hostname(t + d + 1, n - d - 1, depth + 1);
        return rest ? d + 1 + rest : 0;
    }
    if (top == n) return n;
    // A rest that does not match adds 0 and the dot stays counted, so "example.com." gives 12 and
    // "a.1" gives 2. At the depth limit this likewise leaves a partial match.
    if (t[top] == '.') return top + 1 + hostname(t + top + 1, n - top - 1, depth + 1);
    return top;
}

// 1 to 4 hexadecimal digits; a longer run is no group.
uint32_t group(const char* t, uint32_t n)
{
    uint32_t i = 0;
    while (i < n && has(t[i], CC_HEX)) {
        if (++i > 4) return 0;
    }
    return i;
}

// Matches groups joined by single colons. It stops before "::", which hexPart handles, and before
// a colon that no group follows.
uint32_t groupSequence(const char* t, uint32_t n)
{
    uint32_t p = group(t, n);
    if (p == 0) return 0;
    while (p < n && t[p] == ':' && !(p + 1 < n && t[p + 1] == ':') && n - p >= 2) {
        uint32_t g = group(t + p + 1, n - p - 1);
        if (g == 0) break;
        if (g <= 3 && p + 1 + g < n && t[p + 1 + g] == '.') break;  // the rest is an IPv4 tail
        p += 1 + g;
    }
    return p;
}

// Takes at most one "::", at the start or after the first groups, and either side of it may be
// empty. "::" alone gives 2, and "1::2::3" stops after 4 characters.
uint32_t hexPart(const char* t, uint32_t n)
{
    if (n >= 2 && t[0] == ':' && t[1] == ':') return 2 + groupSequence(t + 2, n - 2);
    uint32_t p = groupSequence(t, n);
    if (p == 0) return 0;
    if (n - p >= 2 && t[p] == ':' && t[p + 1] == ':') p += 2 + groupSequence(t + p + 2, n - p - 2);
    return p;
}

} // namespace

// Takes its entries from kTable, so the exported table and the one used by has cannot differ.
const uint32_t commontok_charClass[128] = {
#define CC_ROW(i) kTable.v[i]
    CC_ROW(0),   CC_ROW(1),   CC_ROW(2),   CC_ROW(3),   CC_ROW(4),   CC_ROW(5),   CC_ROW(6),   CC_ROW(7),
    CC_ROW(8),   CC_ROW(9),   CC_ROW(10),  CC_ROW(11),  CC_ROW(12),  CC_ROW(13),  CC_ROW(14),  CC_ROW(15),
    CC_ROW(16),  CC_ROW(17),  CC_ROW(18),  CC_ROW(19),  CC_ROW(20),  CC_ROW(21),  CC_ROW(22),  CC_ROW(23),
    CC_ROW(24),  CC_ROW(25),  CC_ROW(26),  CC_ROW(27),  CC_ROW(28),  CC_ROW(29),  CC_ROW(30),  CC_ROW(31),
    CC_ROW(32),  CC_ROW(33),  CC_ROW(34),  CC_ROW(35),  CC_ROW(36),  CC_ROW(37),  CC_ROW(38),  CC_ROW(39),
    CC_ROW(40),  CC_ROW(41),  CC_ROW(42),  CC_ROW(43),  CC_ROW(44),  CC_ROW(45),  CC_ROW(46),  CC_ROW(47),
    CC_ROW(48),  CC_ROW(49),  CC_ROW(50),  CC_ROW(51),  CC_ROW(52),  CC_ROW(53),  CC_ROW(54),  CC_ROW(55),
    CC_ROW(56),  CC_ROW(57),  CC_ROW(58),  CC_ROW(59),  CC_ROW(60),  CC_ROW(61),  CC_ROW(62),  CC_ROW(63),
    CC_ROW(64),  CC_ROW(65),  CC_ROW(66),  CC_ROW(67),  CC_ROW(68),  CC_ROW(69),  CC_ROW(70),  CC_ROW(71),
    CC_ROW(72),  CC_ROW(73),  CC_ROW(74),  CC_ROW(75),  CC_ROW(76),  CC_ROW(77),  CC_ROW(78),  CC_ROW(79),
    CC_ROW(80),  CC_ROW(81),  CC_ROW(82),  CC_ROW(83),  CC_ROW(84),  CC_ROW(85),  CC_ROW(86),  CC_ROW(87),
    CC_ROW(88),  CC_ROW(89),  CC_ROW(90),  CC_ROW(91),  CC_ROW(92),  CC_ROW(93),  CC_ROW(94),  CC_ROW(95),
    CC_ROW(96),  CC_ROW(97),  CC_ROW(98),  CC_ROW(99),  CC_ROW(100), CC_ROW(101), CC_ROW(102), CC_ROW(103),
    CC_ROW(104), CC_ROW(105), CC_ROW(106), CC_ROW(107), CC_ROW(108), CC_ROW(109), CC_ROW(110), CC_ROW(111),
    CC_ROW(112), CC_ROW(113), CC_ROW(114), CC_ROW(115), CC_ROW(116), CC_ROW(117), CC_ROW(118), CC_ROW(119),
    CC_ROW(120), CC_ROW(121), CC_ROW(122), CC_ROW(123), CC_ROW(124), CC_ROW(125), CC_ROW(126), CC_ROW(127),
#undef CC_ROW
};

bool commontok_isCharClass(char c, uint32_t mask) { return has(c, mask); }

bool commontok_isAllCharClass(const char* text, uint32_t mask)
{
    if (!text) return true;
    for (const char* p = text; *p; ++p)
        if (!has(*p, mask)) return false;
    return true;
}

uint32_t siptok_span(const char* text, uint32_t length, uint32_t mask)
{
    uint32_t i = 0;
    while (i < length && has(text[i], mask)) ++i;
    return i;
}

uint32_t commontok_CRLF(const char* text, uint32_t length)
{
    // The pair is tested first; otherwise its '\r' would match alone and leave the '\n' behind as
    // a second line end.
    if (length >= 2 && text[0] == '\r' && text[1] == '\n') return 2;
    if (length >= 1 && (text[0] == '\r' || text[0] == '\n')) return 1;
    return 0;
}

uint32_t commontok_hostname(const char* text, uint32_t length) { return hostname(text, length, 0); }

uint32_t commontok_IPv4address(const char* text, uint32_t length)
{
    uint32_t v = 0;
    // Only the matched length is passed on; the decoded address in v is dropped.
    return uint32_t(NetAddr_decodeIPv4Addr(text, length, &v));
}

uint32_t commontok_IPv6address(const char* text, uint32_t length)
{
    uint32_t h = hexPart(text, length);
    if (h == 0) return 0;
    if (h < length && text[h] == ':') {
        uint32_t v = 0;
        size_t v4 = NetAddr_decodeIPv4Addr(text + h + 1, length - h - 1, &v);
        return v4 ? h + 1 + uint32_t(v4) : h;
    }
    uint32_t colons = 0;
    for (uint32_t i = 0; i < h; ++i) colons += text[i] == ':';
    // Fewer than two colons is no address, which keeps out a plain word such as "cafe" or a pair
    // such as "cafe:80".
    return colons >= 2 ? h : 0;
}

uint32_t commontok_IPv6reference(const char* text, uint32_t length)
{
    if (length < 2 || text[0] != '[') return 0;
    uint32_t a = commontok_IPv6address(text + 1, length - 1);
    if (a == 0 || 1 + a >= length || text[1 + a] != ']') return 0;
    // The length includes both brackets: "[::1]" has a = 3 and gives 5.
    return a + 2;
}

int siputils_addrTypeFromIpVersion(int ipVersion)
{
    if (ipVersion == 0) return NET_ADDR_TYPE_IPV4;
    if (ipVersion == 1) return NET_ADDR_TYPE_IPV6;
    return -1;
}
