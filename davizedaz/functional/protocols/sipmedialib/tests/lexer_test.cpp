/*
 * Checks the lexer, the SDP token table and the shared character and address recognizers, largely
 * through tables of inputs with the length expected from the start of the text, where 0 means no
 * match. The lexer tests work on a private writable buffer, because the lexer writes NULs into its
 * text, while the table test calls the token functions directly. Messages of the SIP log domain
 * are captured so that the depth limit for host names can be recognized by its text.
 */
#include <gtest/gtest.h>
#include <glib.h>

#include <cstring>
#include <string>
#include <vector>

#include "commontok.h"
#include "lexer.h"
#include "netaddr.h"
#include "sdptok.h"

namespace {

// A lexer over its own writable copy of a text.
struct Lex {
    explicit Lex(const std::string& s, StrPool* pool = nullptr) : text(s.begin(), s.end())
    {
        // The extra NUL lies beyond the length given to the lexer, so it is not matched, but a
        // token at the very end still reads as a C string. It has to be appended before data() is
        // taken, since push_back may move the buffer.
        text.push_back('\0');
        Lexer_init(&lex, text.data(), uint32_t(s.size()), &sdptok_table, pool);
    }
    // The lexer points into this vector, so it must not grow after construction, and a copied Lex
    // would still point at the source's buffer.
    std::vector<char> text;
    Lexer lex;
};

// Runs one table token function on a whole text.
uint32_t tok(LexKind kind, const std::string& s)
{
    // Uses the same index as the lexer but without a range check, so kind must be one from the
    // table.
    return sdptok_table.entries[kind - LEX_TABLE_BASE].fn(s.data(), uint32_t(s.size()));
}

// The object registers its own address as user data, so it has to stay in place until the
// destructor removes the handler. While it lives, messages of the "SIP" domain at any level land
// in lines.
struct LogCapture {
    LogCapture() { id = g_log_set_handler("SIP", GLogLevelFlags(G_LOG_LEVEL_MASK), handler, this); }
    ~LogCapture() { g_log_remove_handler("SIP", id); }
    static void handler(const gchar*, GLogLevelFlags, const gchar* message, gpointer self)
    {
        static_cast<LogCapture*>(self)->lines.push_back(message);
    }
    guint id;
    std::vector<std::string> lines;
};

TEST(LexerMatch, ListsLiteralsAndEnd)
{
    Lex l("12:ab");
    const LexKind colonOrDigits[] = {':', SDPTOK_DIGITS, 0};
    const char* t = nullptr;
    uint32_t n = 0;
    // '1' is not ':', so the list moves on to the digits, which take two bytes and leave the lexer
    // on the colon.
    EXPECT_EQ(Lexer_mGet(&l.lex, colonOrDigits, &t, &n, false), SDPTOK_DIGITS);
    EXPECT_EQ(std::string(t, n), "12");
    EXPECT_EQ(Lexer_mGet(&l.lex, colonOrDigits, &t, &n, false), LexKind(':'));
    EXPECT_EQ(std::string(t, n), ":");
    // At 'a' neither kind fits: the outputs are reset to null and 0, and the position stays at 3.
    EXPECT_EQ(Lexer_mGet(&l.lex, colonOrDigits, &t, &n, false), LEX_NONE);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Lexer_getPos(&l.lex), 3u);
    EXPECT_EQ(Lexer_get(&l.lex, SDPTOK_LOWER, &t, &n, false), SDPTOK_LOWER);
    // "ab" has been taken, so the position equals the length 5 and the first kind in the list
    // already reports the end.
    EXPECT_EQ(Lexer_mGet(&l.lex, colonOrDigits, &t, &n, false), LEX_END);
    EXPECT_EQ(Lexer_get(&l.lex, SDPTOK_WORD, &t, &n, false), LEX_END);
    EXPECT_EQ(Lexer_getPos(&l.lex), 5u);

    // A table kind on a lexer without a table is a programming error.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char plain[] = "abc";
    Lexer bare;
    Lexer_init(&bare, plain, 3, nullptr, nullptr);
    EXPECT_EQ(Lexer_get(&bare, 'a', &t, &n, false), LexKind('a'));
    // The null table was replaced by an empty one, so literals work, but a table kind falls
    // outside it and reaches g_error, which aborts the process.
    EXPECT_DEATH(Lexer_get(&bare, SDPTOK_LOWER, &t, &n, false), "");

    // Errors of a token function surface as kind 1 and do not move.
    Lex e("abc");
    EXPECT_EQ(Lexer_get(&e.lex, SDPTOK_REST_OF_LINE, &t, &n, false), LEX_ERROR);
    EXPECT_EQ(Lexer_getPos(&e.lex), 0u);
}

TEST(LexerMatch, AtPositionLeavesTheLexer)
{
    Lex l("v=0\r\n");
    uint32_t pos = 0;  // 0: the lexer's own position
    EXPECT_EQ(Lexer_getAt(&l.lex, 'v', &pos), LexKind('v'));
    EXPECT_EQ(pos, 1u);
    // Position 1 holds '=', which is no digit, so pos keeps its value and the next match can try
    // again from there.
    EXPECT_EQ(Lexer_getAt(&l.lex, SDPTOK_DIGITS, &pos), LEX_NONE);
    EXPECT_EQ(pos, 1u);
    const LexKind eq[] = {'=', 0};
    EXPECT_EQ(Lexer_mGetAt(&l.lex, eq, &pos), LexKind('='));
    EXPECT_EQ(Lexer_getAt(&l.lex, SDPTOK_DIGITS, &pos), SDPTOK_DIGITS);
    // From position 3 the two bytes "\r\n" are all that is left, which is what the final line end
    // demands; pos goes to 5.
    EXPECT_EQ(Lexer_getAt(&l.lex, SDPTOK_FINAL_EOL, &pos), SDPTOK_FINAL_EOL);
    EXPECT_EQ(pos, 5u);
    EXPECT_EQ(Lexer_getAt(&l.lex, SDPTOK_EOL, &pos), LEX_END);
    EXPECT_EQ(Lexer_getPos(&l.lex), 0u);
}

TEST(LexerTerminate, NulIsDeferredUntilTheLexerMoves)
{
    const char* t = nullptr;
    uint32_t n = 0;
    // After a successful match.
    {
        Lex l("abc:12");
        EXPECT_EQ(Lexer_get(&l.lex, SDPTOK_LOWER, &t, &n, true), SDPTOK_LOWER);
        EXPECT_EQ(l.text[3], ':');  // the delimiter can still be matched
        // The refusal comes from the pending terminator, before ':' is even compared with the
        // kind.
        EXPECT_EQ(Lexer_get(&l.lex, SDPTOK_LOWER, &t, &n, true), LEX_NONE);  // no match, still pending
        EXPECT_EQ(Lexer_get(&l.lex, ':', &t, &n, false), LexKind(':'));
        // Taking the ':' moved the lexer, and that wrote the NUL held back since "abc" over the
        // same byte.
        EXPECT_EQ(l.text[3], '\0');
        EXPECT_STREQ(l.text.data(), "abc");
    }
    // A second terminate request while one is pending is refused.
    {
        Lex l("ab cd");
        EXPECT_EQ(Lexer_get(&l.lex, SDPTOK_LOWER, &t, &n, true), SDPTOK_LOWER);
        // The blank at position 2 would match, so LEX_NONE here can only come from the refusal.
        EXPECT_EQ(Lexer_get(&l.lex, SDPTOK_BLANKS, &t, &n, true), LEX_NONE);
        EXPECT_EQ(Lexer_getPos(&l.lex), 2u);
        EXPECT_EQ(l.text[2], ' ');
    }
    // Through setPos, takeTo and flushTerminate.
    for (int way = 0; way < 3; ++way) {
        Lex l("ab/cd");
        EXPECT_EQ(Lexer_get(&l.lex, SDPTOK_LOWER, &t, &n, true), SDPTOK_LOWER);
        EXPECT_EQ(l.text[2], '/');
        // Each way has to settle the terminator at position 2: setPos does so before it moves,
        // takeTo after it, and flushTerminate without moving at all.
        if (way == 0) Lexer_setPos(&l.lex, 3);
        if (way == 1) Lexer_takeTo(&l.lex, 5, &t, &n);
        if (way == 2) Lexer_flushTerminate(&l.lex);
        EXPECT_EQ(l.text[2], '\0') << way;
        EXPECT_STREQ(l.text.data(), "ab");
        Lexer_flushTerminate(&l.lex);  // nothing pending: nothing written
        EXPECT_EQ(l.text[3], 'c');
    }
    // takeTo hands out the text up to the position.
    Lex l("key=value\r\n");
    uint32_t pos = 0;
    // The lookahead moves pos to 3 while the lexer stays at 0, so takeTo has three bytes to hand
    // out and the '=' is left for the next match.
    ASSERT_EQ(Lexer_getAt(&l.lex, SDPTOK_UPTO_EQUALS, &pos), SDPTOK_UPTO_EQUALS);
    Lexer_takeTo(&l.lex, pos, &t, &n);
    EXPECT_EQ(std::string(t, n), "key");
    EXPECT_EQ(Lexer_getPos(&l.lex), 3u);
}

TEST(LexerErrors, StoredInThePool)
{
    char buf[64];
    StrPool pool;
    StrPool_init(&pool, buf, sizeof buf);
    Lex l("x", &pool);
    EXPECT_EQ(Lexer_getError(&l.lex), nullptr);
    Lexer_storeError(&l.lex, "bad %s at %d", "token", 7);
    ASSERT_NE(Lexer_getError(&l.lex), nullptr);
    EXPECT_STREQ(Lexer_getError(&l.lex), "bad token at 7");
    // The first message took 15 of the 64 bytes with its NUL, so 49 are left. The failed add
    // replaces the stored message with null instead of keeping the old one.
    Lexer_storeError(&l.lex, "%s", std::string(200, 'x').c_str());  // pool full
    EXPECT_EQ(Lexer_getError(&l.lex), nullptr);
    EXPECT_TRUE(StrPool_overflowed(&pool));

    char big[2048];
    // Starting the pool again clears its overflow flag and fill level. With 2048 bytes it can hold
    // the message, so the cut at LEXER_ERROR_MAX - 1 comes from the lexer's own array.
    StrPool_init(&pool, big, sizeof big);
    Lex cut("x", &pool);
    Lexer_storeError(&cut.lex, "%s", std::string(1500, 'y').c_str());
    ASSERT_NE(Lexer_getError(&cut.lex), nullptr);
    EXPECT_EQ(strlen(Lexer_getError(&cut.lex)), size_t(LEXER_ERROR_MAX - 1));

    Lex none("x");
    Lexer_storeError(&none.lex, "lost");
    EXPECT_EQ(Lexer_getError(&none.lex), nullptr);
}

struct TokCase {
    LexKind kind;
    const char* text;
    uint32_t want;
};

TEST(SdpTokens, Table)
{
    // The pairs mark where kinds differ: "ab+/==" gives 6 with padding and 4 without. A word runs
    // across line ends, so "a\r\nb c" gives 4, while the search for a slash stops at one, so
    // "IN\r\n/" gives 0.
    const TokCase cases[] = {
        {SDPTOK_LOWER, "abcD", 3},
        {SDPTOK_LOWER, "Abc", 0},
        {SDPTOK_DIGITS, "0123x", 4},
        {SDPTOK_BLANKS, " \t x", 3},
        {SDPTOK_ALNUM, "aZ09-", 4},
        {SDPTOK_ALNUM_DASH, "a-9_", 3},
        {SDPTOK_ALNUM_UNDERSCORE, "a_9-", 3},
        {SDPTOK_BASE64, "ab+/==\r", 6},
        {SDPTOK_BASE64_NOPAD, "ab+/==", 4},
        {SDPTOK_WORD, "first second", 5},
        {SDPTOK_WORD, "first", 0},
        {SDPTOK_WORD, " lead", 0},
        {SDPTOK_WORD, "a\r\nb c", 4},
        {SDPTOK_EOL, "\r\nx", 2},
        {SDPTOK_EOL, "\nx", 1},
        {SDPTOK_EOL, "\rx", 1},
        {SDPTOK_EOL, "x", 0},
        {SDPTOK_FINAL_EOL, "\r\n", 2},
        {SDPTOK_FINAL_EOL, "\n", 1},
        {SDPTOK_FINAL_EOL, "\r\nv", 0},
        {SDPTOK_IPV4, "10.0.0.1 x", 8},
        {SDPTOK_IPV4, "10.0.0", 0},
        {SDPTOK_IPV6, "::1 x", 3},
        {SDPTOK_HOSTNAME, "host.example.com x", 16},
        {SDPTOK_REST_OF_LINE, "abc\r\n", 3},
        {SDPTOK_REST_OF_LINE, "abc", LEX_TOKEN_ERROR},
        {SDPTOK_REST_OF_LINE, "\r\n", LEX_TOKEN_ERROR},
        {SDPTOK_UPTO_SLASH, "IN/IP4", 2},
        {SDPTOK_UPTO_SLASH, "IN\r\n/", 0},
        {SDPTOK_UPTO_SLASH, "nothing", 0},
        {SDPTOK_UPTO_COLON, "rtpmap:96", 6},
        {SDPTOK_UPTO_SEMICOLON, "a;b", 1},
        {SDPTOK_UPTO_EQUALS, "k=v", 1},
        {SDPTOK_UPTO_EQUALS, "=v", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(tok(c.kind, c.text), c.want) << c.kind << " '" << c.text << "'";
    // Guards the rule that lookup relies on: an entry's place equals its kind minus
    // LEX_TABLE_BASE. An entry put in the wrong place would make the lexer run another kind's
    // function without any error.
    for (uint32_t i = 0; i < sdptok_table.count; ++i) EXPECT_EQ(sdptok_table.entries[i].kind, LEX_TABLE_BASE + i);
    EXPECT_EQ(sdptok_table.count, 19u);
}

struct RecCase {
    const char* text;
    uint32_t want;
};

TEST(Recognizers, HostNames)
{
    const RecCase cases[] = {
        {"example.com", 11}, {"a", 1},           {"example.com.", 12}, {"_sip._udp.example.org", 21},
        {"1.2.3.4", 0},      {"12345", 0},        {"a-b.c-d", 7},       {"x1.y2 z", 5},
        {"a-", 0},           {"123.example", 11}, {"-a", 0},            {"host:5060", 4},
    };
    for (const auto& c : cases) EXPECT_EQ(commontok_hostname(c.text, uint32_t(strlen(c.text))), c.want) << c.text;
}

TEST(Recognizers, HostNameDepthLimit)
{
    std::string deep;
    // Builds 201 labels, one more than the limit named in the message, in 401 characters.
    for (int i = 0; i < 201; ++i) deep += i ? ".a" : "a";
    LogCapture cap;
    uint32_t n = commontok_hostname(deep.data(), uint32_t(deep.size()));
    // Only a shorter match is required here; how much is still recognized is left open.
    EXPECT_LT(n, deep.size());
    ASSERT_FALSE(cap.lines.empty());
    // The handler stores the bare message, so the "SIP: " in front is part of the text and not
    // added by the log domain.
    EXPECT_EQ(cap.lines[0], "SIP: commontok - max recursive depth 200 hit for host name");
    cap.lines.clear();
    std::string ok;
    // 150 labels stay below the limit, so the full 299 characters match and nothing is logged.
    for (int i = 0; i < 150; ++i) ok += i ? ".a" : "a";
    EXPECT_EQ(commontok_hostname(ok.data(), uint32_t(ok.size())), ok.size());
    EXPECT_TRUE(cap.lines.empty());
}

TEST(Recognizers, IPv6)
{
    // "fe80::1%eth0" gives 7 because the zone is left over. "1:2" has too few groups and no "::"
    // to fill them, and "12345::1" has five digits in one group. A dotted IPv4 tail stands for two
    // groups, so six groups in front of it make a full address.
    const RecCase cases[] = {
        {"::1", 3},
        {"::", 2},
        {"fe80::1", 7},
        {"fe80::1%eth0", 7},
        {"2001:db8:0:0:1:0:0:1", 20},
        {"::ffff:1.2.3.4", 14},
        {"1:2:3:4:5:6:1.2.3.4", 19},
        {"1::", 3},
        {"1:2", 0},
        {"12345::1", 0},
        {"abc", 0},
        {"", 0},
        {"g::1", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(commontok_IPv6address(c.text, uint32_t(strlen(c.text))), c.want) << c.text;
    // The brackets count towards the length, so "[::1]" gives 5 and the port is left over; with
    // either bracket absent the result is 0.
    EXPECT_EQ(commontok_IPv6reference("[::1]:5060", 10), 5u);
    EXPECT_EQ(commontok_IPv6reference("[::1", 4), 0u);
    EXPECT_EQ(commontok_IPv6reference("::1]", 4), 0u);
    EXPECT_EQ(commontok_IPv4address("1.2.3.4", 7), 7u);
    EXPECT_EQ(commontok_CRLF("\r\n", 2), 2u);
    EXPECT_EQ(commontok_CRLF("\r", 1), 1u);
    EXPECT_EQ(commontok_CRLF("x", 1), 0u);
}

TEST(Recognizers, CharacterClasses)
{
    // A mask of all ones asks for membership in any class at all, so the last two rows show that a
    // byte above 127 and a newline belong to none. The first of them is also negative where char
    // is signed, which an unguarded table index would not survive.
    struct {
        char c;
        uint32_t mask;
        bool in;
    } cases[] = {
        {'A', CC_UPPER, true},         {'a', CC_UPPER, false},        {'z', CC_LOWER, true},
        {'5', CC_ALNUM, true},         {'F', CC_HEX, true},           {'g', CC_HEX, false},
        {'&', CC_USER_UNRESERVED, true}, {'&', CC_PASSWORD_EXTRA, true}, {'/', CC_PASSWORD_EXTRA, false},
        {':', CC_PARAM_UNRESERVED, true}, {'?', CC_HNV_UNRESERVED, true}, {'~', CC_MARK, true},
        {'%', CC_ESCAPE, true},        {'`', CC_TOKEN_EXTRA, true},   {'\t', CC_WSP, true},
        {'@', CC_WSP_SEPARATORS, true}, {'\\', CC_WSP_WORD_EXTRA, true}, {'|', CC_WORD_EXTRA, true},
        {'|', CC_WSP_WORD_EXTRA, false}, {'-', CC_DASH, true},        {'_', CC_UNDERSCORE, true},
        {'=', CC_BASE64_EXTRA, true},  {'=', CC_BASE64_NOPAD_EXTRA, false}, {' ', CC_SP_TAB, true},
        {char(0xC3), 0xFFFFFFFFu, false}, {'\n', 0xFFFFFFFFu, false},
    };
    for (const auto& c : cases) EXPECT_EQ(commontok_isCharClass(c.c, c.mask), c.in) << int(c.c) << " " << c.mask;
    // Compares the whole entry, so 'a' must carry exactly these two bits; a new class that
    // includes it changes this value.
    EXPECT_EQ(commontok_charClass[int('a')], CC_LOWER | CC_HEX);
    // An empty string passes for a class, as it holds no character outside it; a caller that needs
    // content has to check for that separately.
    EXPECT_TRUE(commontok_isAllCharClass("", CC_DIGIT));
    EXPECT_TRUE(commontok_isAllCharClass("abc123", CC_ALNUM));
    EXPECT_FALSE(commontok_isAllCharClass("abc-123", CC_ALNUM));
    EXPECT_EQ(siptok_span("aa-b", 4, CC_LOWER), 2u);
    EXPECT_EQ(siputils_addrTypeFromIpVersion(0), NET_ADDR_TYPE_IPV4);
    EXPECT_EQ(siputils_addrTypeFromIpVersion(1), NET_ADDR_TYPE_IPV6);
    EXPECT_EQ(siputils_addrTypeFromIpVersion(2), -1);
}

} // namespace
