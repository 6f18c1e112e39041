/*
 * Checks the text helpers with tables of inputs and expected results, each run through one loop
 * that names the failing input. Besides the usual results, the cases cover the exact buffer
 * limits, incomplete escapes and null arguments.
 */
#include "kqclib_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(KqclibEscapeQuoted, EscapesInPlaceOnlyWhenItFits) {
  struct Case {
    const char* in;
    size_t size;
    bool ok;
    const char* out;
  };
  const Case cases[] = {
      {"a\"b", 5, true, "a\\\"b"},     // four characters and the terminator
      {"a\"b", 4, false, "a\"b"},      // one short: untouched
      {"\\\"", 5, true, "\\\\\\\""},   // both kinds
      {"plain", 6, true, "plain"},
      {"", 1, true, ""},
  };
  for (const Case& c : cases) {
    // The real buffer is larger than any size in the table, so a write past the stated size stays
    // inside buf and shows up in the comparison.
    char buf[32] = {};
    strcpy(buf, c.in);
    EXPECT_EQ(kqclib_escapeQuoted(buf, c.size), c.ok) << c.in;
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

TEST(KqclibPercentDecode, DecodesAndBoundsTheCopy) {
  struct Case {
    const char* in;
    size_t size;
    const char* out;
  };
  const Case cases[] = {
      {"a%20b", 16, "a b"},
      {"%41%4a%4A", 16, "AJJ"},
      {"100%", 16, "100%"},     // no digits after '%'
      {"%zz%4", 16, "%zz%4"},   // not hexadecimal, or cut short
      {"abcdef", 4, "abc"},     // size - 1 characters
      {"%41%42%43", 3, "AB"},
  };
  for (const Case& c : cases) {
    char buf[16];
    // Without the filler, a missing terminator could go unnoticed because the memory happened to
    // hold a zero.
    memset(buf, 'x', sizeof buf);
    kqclib_percentDecode(buf, c.in, c.size);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
  char untouched = 'x';
  // Size 0 leaves no room even for a terminator, so nothing may be written.
  kqclib_percentDecode(&untouched, "abc", 0);
  EXPECT_EQ(untouched, 'x');
}

TEST(KqclibUriPartEqual, EscapesAndReservedCharacters) {
  struct Case {
    const char* a;
    const char* b;
    bool caseSensitive;
    bool equal;
  };
  const Case cases[] = {
      {"user%3bx", "user;x", true, false},   // ';' is reserved
      {"%75ser", "user", true, true},        // an escaped letter is the letter
      {"us%40er", "us%40er", true, true},    // reserved, escaped on both sides
      {"%20", " ", true, false},
      {"User", "user", true, false},
      {"User", "user", false, true},
      {"%55ser", "user", false, true},
      {"user", "users", false, false},       // must end together
      {"", "", true, true},
  };
  for (const Case& c : cases) {
    // For texts that are not null both functions must agree, so each case runs through both.
    EXPECT_EQ(kqclib_uriPartEqualEscaped(c.a, c.b, c.caseSensitive), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(kqclib_uriPartEqual(c.a, c.b, c.caseSensitive), c.equal) << c.a << " vs " << c.b;
  }
  // Null is tried only on the function that accepts it; the escaped variant reads both texts at
  // once.
  EXPECT_TRUE(kqclib_uriPartEqual(nullptr, nullptr, true));
  EXPECT_FALSE(kqclib_uriPartEqual("a", nullptr, true));
  EXPECT_FALSE(kqclib_uriPartEqual(nullptr, "a", false));
}

TEST(KqclibStrEqual, NullsAndCase) {
  EXPECT_TRUE(kqclib_strEqual(nullptr, nullptr, false));
  // Null and the empty string must differ, whichever side the null is on.
  EXPECT_FALSE(kqclib_strEqual(nullptr, "", false));
  EXPECT_FALSE(kqclib_strEqual("", nullptr, true));
  EXPECT_TRUE(kqclib_strEqual("Abc", "aBC", true));
  EXPECT_FALSE(kqclib_strEqual("Abc", "aBC", false));
  EXPECT_TRUE(kqclib_strEqual("Abc", "Abc", false));
}
