/*
 * Checks the fixed-buffer helpers at their exact limits: the string pool, the append buffer, the
 * bit set and the bounded append. Each case works on local storage, often larger than the size it
 * declares or filled with known bytes, so a write past the limit shows up as a changed byte. The
 * pool and buffer cases build on their own earlier steps: every write moves the fill level that
 * the next expectation counts on, and a fresh init starts a new scenario. Changing one text
 * therefore shifts the numbers checked after it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bitset.h"
#include "kqclib_string.h"
#include "strbuf.h"
#include "strpool.h"

namespace {

TEST(StrPool, FitsExactlyThenOverflows)
{
    char buf[16];
    memset(buf, '#', sizeof buf);
    StrPool pool;
    // The pool is told 10 of the 16 bytes, which leaves the last six as guard bytes.
    StrPool_init(&pool, buf, 10);
    char* s = StrPool_addString(&pool, "12345678");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "12345678");
    // Eight characters plus the terminator make 9, so one byte is left and "x", which needs two,
    // must fail.
    EXPECT_EQ(pool.used, 9u);
    EXPECT_EQ(StrPool_addString(&pool, "x"), nullptr);
    EXPECT_TRUE(StrPool_overflowed(&pool));
    EXPECT_EQ(buf[9], '#');  // nothing written on failure
    EXPECT_EQ(StrPool_addString(&pool, nullptr), nullptr);

    // The flag is already set by the failed "x", so the null text is tried again on a fresh pool
    // to show that null alone does not set it.
    StrPool_init(&pool, buf, 10);
    EXPECT_FALSE(StrPool_overflowed(&pool));
    EXPECT_EQ(StrPool_addString(&pool, nullptr), nullptr);
    EXPECT_FALSE(StrPool_overflowed(&pool));
    char* n = StrPool_addStringN(&pool, "abcdef", 3);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n, "abc");
    char* p = StrPool_printf(&pool, "%d-%s", 42, "x");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "42-x");
    // "abc" takes 4 bytes and "42-x" takes 5, terminators included.
    EXPECT_EQ(pool.used, 9u);
    // Refills the one free byte and the guard bytes, so that even a cut-off "1" or a lone
    // terminator from the failing format would be seen.
    memset(buf + 9, '#', 7);
    EXPECT_EQ(StrPool_printf(&pool, "%d", 12), nullptr);
    EXPECT_TRUE(StrPool_overflowed(&pool));
    EXPECT_EQ(std::string(buf + 9, 7), "#######");

    // A NUL within the length ends the copy: only what comes before it is
    // kept and counted; the length alone bounds a text without one.
    StrPool_init(&pool, buf, 10);
    char* z = StrPool_addStringN(&pool, "d\0efgh", 6);
    ASSERT_NE(z, nullptr);
    EXPECT_STREQ(z, "d");
    EXPECT_EQ(pool.used, 2u);
    // An empty text is not treated like null: it gets its own terminator and raises the use from 2
    // to 3.
    char* e = StrPool_addStringN(&pool, "", 5);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "");
    char* w = StrPool_addStringN(&pool, "wxyz1234", 6);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w, "wxyz12");
    // 2 + 1 + 7 bytes fill the pool to the last one, which still counts as success.
    EXPECT_EQ(pool.used, 10u);
}

TEST(StrPool, TaggedBlocksComeFirst)
{
    alignas(4) char buf[64];
    StrPool pool;
    StrPool_init(&pool, buf, sizeof buf);
    ASSERT_TRUE(StrPool_addTagged(&pool, 7, 5));
    ASSERT_TRUE(StrPool_addTagged(&pool, 9, 8));
    // A block costs 4 bytes in front plus its payload rounded up to a multiple of 4, so 5 takes 8.
    EXPECT_EQ(pool.reserved, 4u + 8 + 4 + 8);
    uint16_t len = 0;
    char* d7 = static_cast<char*>(StrPool_findTagged(&pool, 7, &len));
    ASSERT_NE(d7, nullptr);
    // The length comes back as asked for, without the padding.
    EXPECT_EQ(len, 5);
    EXPECT_EQ((d7 - buf) % 4, 0);
    char* d9 = static_cast<char*>(StrPool_findTaggedRecord(&pool, 9, &len));
    ASSERT_NE(d9, nullptr);
    EXPECT_EQ(len, 8);
    // The 8 padded bytes of the first payload and the 4 bytes in front of the second lie between
    // them.
    EXPECT_EQ(d9 - d7, 12);
    EXPECT_EQ(StrPool_findTagged(&pool, 8, &len), nullptr);
    // A missing tag also resets the length, so the 8 from the look-up before does not linger.
    EXPECT_EQ(len, 0);

    ASSERT_NE(StrPool_addString(&pool, "s"), nullptr);
    // Once a string is in, the front of the pool can no longer grow. This refusal leaves the
    // overflow flag alone, unlike the lack of room tested below.
    EXPECT_FALSE(StrPool_addTagged(&pool, 10, 4));
    EXPECT_FALSE(StrPool_overflowed(&pool));  // refused, not overflowed

    StrPool small;
    StrPool_init(&small, buf, 8);
    // Payload 5 padded to 8 plus 4 in front needs 12 bytes, and the pool has 8.
    EXPECT_FALSE(StrPool_addTagged(&small, 1, 5));
    EXPECT_TRUE(StrPool_overflowed(&small));
}

TEST(StrPool, DumpListsStrings)
{
    char buf[64];
    StrPool pool;
    StrPool_init(&pool, buf, sizeof buf);
    StrPool_addTagged(&pool, 1, 4);
    StrPool_addString(&pool, "one");
    StrPool_addString(&pool, "two");
    testing::internal::CaptureStdout();
    StrPool_dump(&pool);
    std::string out = testing::internal::GetCapturedStdout();
    // The numbers in brackets are offsets from the end of the reserved 8 bytes, not from the
    // buffer start: "two" is listed at 4 although it lies at byte 12.
    EXPECT_EQ(out,
              "Pool strings - dump start. Reserved: 8, Used: 16, Size: 64\n(0): one\n(4): two\n"
              "Pool strings - dump end. Reserved: 8, Used: 16, Size: 64\n");
}

TEST(StrBuf, WritesUntilFullThenCounts)
{
    char buf[8];
    StrBuf sb;
    StrBuf_init(&sb, buf, sizeof buf);
    EXPECT_EQ(StrBuf_putString(&sb, "abc"), 3u);
    EXPECT_EQ(StrBuf_putChar(&sb, 'd'), 1u);
    EXPECT_EQ(StrBuf_putBytes(&sb, "ef", 2), 2u);
    EXPECT_STREQ(buf, "abcdef");
    EXPECT_EQ(StrBuf_length(&sb), 6u);
    EXPECT_EQ(StrBuf_putString(&sb, nullptr), 0u);
    EXPECT_EQ(StrBuf_getOverflow(&sb), 0u);
    EXPECT_EQ(StrBuf_putString(&sb, "ghij"), 0u);  // one fits, three lost
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(StrBuf_getOverflow(&sb), 4u);
    // After an overflow the length reads 0 although seven characters still stand in the buffer, so
    // it cannot serve as a count of what was kept.
    EXPECT_EQ(StrBuf_length(&sb), 0u);
    EXPECT_EQ(StrBuf_putChar(&sb, 'x'), 0u);
    EXPECT_EQ(StrBuf_getOverflow(&sb), 5u);
    EXPECT_STREQ(buf, "abcdefg");

    StrBuf_init(&sb, buf, sizeof buf);
    StrBuf_putString(&sb, "abcde");
    // Bytes go in whole or not at all, whereas the string above was filled up to the last free
    // place.
    EXPECT_EQ(StrBuf_putBytes(&sb, "xyz", 3), 0u);  // needs 4, has 3: nothing copied
    EXPECT_STREQ(buf, "abcde");
    EXPECT_GT(StrBuf_getOverflow(&sb), 0u);
    EXPECT_EQ(sb.length, 8u);

    StrBuf_init(&sb, buf, sizeof buf);
    StrBuf_detach(&sb);
    EXPECT_EQ(StrBuf_putString(&sb, "a"), 0u);
    EXPECT_GT(StrBuf_getOverflow(&sb), 0u);
}

TEST(StrBuf, Numbers)
{
    // At most three decimals are kept and trailing zeros go, but one decimal stays: 10.1004
    // becomes 10.100 and then 10.1. The last value ends in 680 because doubles of that size are 16
    // apart and this is the nearest one.
    struct {
        double v;
        const char* want;
    } floats[] = {{1.5, "1.5"}, {2.0, "2.0"}, {0.125, "0.125"}, {10.1004, "10.1"}, {-3.25, "-3.25"}, {0.0, "0.0"},
                  {1e20, "100000000000000000000.0"}, {-123456789012345678.0, "-123456789012345680.0"}};
    for (const auto& f : floats) {
        char buf[32];
        StrBuf sb;
        StrBuf_init(&sb, buf, sizeof buf);
        StrBuf_putFloat3(&sb, f.v);
        EXPECT_STREQ(buf, f.want) << f.v;
    }
    {
        // The widest doubles still print in full, never as "nan".
        std::string big(400, 'x');
        StrBuf sb;
        StrBuf_init(&sb, &big[0], big.size());
        char want[400];
        snprintf(want, sizeof want, "%.3f", -1.7976931348623157e308);
        want[strlen(want) - 2] = '\0';  // ".000" keeps one decimal
        EXPECT_EQ(StrBuf_putFloat3(&sb, -1.7976931348623157e308), strlen(want));
        EXPECT_STREQ(big.c_str(), want);
    }
    char buf[32];
    StrBuf sb;
    StrBuf_init(&sb, buf, sizeof buf);
    EXPECT_EQ(StrBuf_putUInt(&sb, 0), 1u);
    EXPECT_EQ(StrBuf_putUInt(&sb, 4294967295u), 10u);
    EXPECT_EQ(StrBuf_putUInt64(&sb, 18446744073709551615ull), 20u);
    // 1 + 10 + 20 digits and the terminator use exactly the 32 bytes of buf.
    EXPECT_STREQ(buf, "0429496729518446744073709551615");
    char small[4];
    StrBuf_init(&sb, small, sizeof small);
    EXPECT_EQ(StrBuf_putUInt(&sb, 1234), 0u);
    EXPECT_GT(StrBuf_getOverflow(&sb), 0u);
}

TEST(Bitset, ClearCountEmpty)
{
    EXPECT_EQ(BITSET_WORDS(1), 1u);
    EXPECT_EQ(BITSET_WORDS(32), 1u);
    EXPECT_EQ(BITSET_WORDS(33), 2u);
    // The third word lies outside the 40 bits in use and must survive the clearing.
    uint32_t w[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xDEAD};
    Bitset_clear(w, 0);
    EXPECT_EQ(w[0], 0xFFFFFFFFu);
    Bitset_clear(w, 40);
    EXPECT_EQ(w[0], 0u);
    // Clearing works on whole words: 40 bits take two of them, so bits 40 to 63 are zeroed as
    // well.
    EXPECT_EQ(w[1], 0u);
    EXPECT_EQ(w[2], 0xDEADu);
    EXPECT_TRUE(Bitset_isEmpty(w, 40));
    w[1] = 1u << 7;  // bit 39
    w[0] = 0x3;
    EXPECT_FALSE(Bitset_isEmpty(w, 40));
    EXPECT_EQ(Bitset_count(w, 40), 3u);
    // The size is an exclusive bound: 39 covers bits 0 to 38 and leaves bit 39 out.
    EXPECT_EQ(Bitset_count(w, 39), 2u);
}

TEST(KqclibAppend, BoundedAndTerminated)
{
    char buf[6] = "";
    EXPECT_EQ(kqclib_strAppend(buf, sizeof buf, "ab"), 2u);
    // Three of the four characters fit beside the terminator. The result is the number appended,
    // not the length that was wanted.
    EXPECT_EQ(kqclib_strAppend(buf, sizeof buf, "cdef"), 3u);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(kqclib_strAppend(buf, sizeof buf, "z"), 0u);
    EXPECT_STREQ(buf, "abcde");
}

} // namespace
