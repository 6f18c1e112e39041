/*
 * Reads and writes RFC 1123 dates, the text form with weekday, day, month name, year, time and a
 * closing GMT. Decoding walks the lexer from left to right and fills the caller's record field by
 * field; the first mismatch stores an error and returns false, leaving the earlier fields written.
 * Both directions share the name tables, so weekday and month are zero-based indexes into them.
 * Each number is checked only against its own range.
 */
#include "sipmsg/rfc1123date.h"

#include <cstdio>

#include "sipint.h"

namespace {

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", nullptr};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec", nullptr};

// Returns the zero-based position of a three-letter name, ignoring case, or -1. The length test
// comes first because token text carries its own length: "MON" gives 1 in the weekday table, while
// "Monday" gives -1. The null entry at the end of the table stops the loop.
int nameIndex(const char* const* table, const char* text, uint32_t length)
{
    if (length != 3) return -1;
    for (int i = 0; table[i]; ++i)
        if (g_ascii_strncasecmp(table[i], text, 3) == 0) return i;
    return -1;
}

bool need(Lexer* lex, char c, const char* what)
{
    if (siptok_get(lex, LexKind(c))) return true;
    Lexer_storeError(lex, "Missing %s", what);
    return false;
}

}  // namespace

int Rfc1123Date_monthIndex(const char* text, uint32_t length) { return nameIndex(kMonths, text, length); }

// Success is reported through ok, because 0 is a valid result for year, hour, minute and second as
// well as the value returned on failure.
uint32_t Rfc1123Date_decodeNumber(Lexer* lex, StrPool*, uint32_t minimum, uint32_t maximum, bool* ok,
                                  const char* field)
{
    *ok = false;
    // Swapped limits only raise a warning here; the range check below then refuses every number.
    if (maximum < minimum) SIP_WARNING("rfc1123date");
    const char* t;
    uint32_t n;
    if (!siptok_get(lex, SIPTOK_DIGITS, &t, &n)) {
        Lexer_storeError(lex, "Invalid characters in %s", field);
        return 0;
    }
    // Any number of digits; a value too large for 32 bits is out of range.
    uint64_t v = 0;
    // v is at most 0xFFFFFFFF before each multiplication, so the 64-bit product can't overflow,
    // and leading zeros do no harm.
    for (uint32_t i = 0; i < n && v <= 0xFFFFFFFFull; ++i) v = v * 10 + uint32_t(t[i] - '0');
    if (v < minimum || v > maximum) {
        Lexer_storeError(lex, "%s out of range", field);
        return 0;
    }
    *ok = true;
    return uint32_t(v);
}

bool Rfc1123Date_decode(Rfc1123Date* date, Lexer* lex, StrPool* pool)
{
    const char* t;
    uint32_t n;
    bool ok;
    if (!siptok_get(lex, SIPTOK_ALPHA, &t, &n)) {
        Lexer_storeError(lex, "Invalid characters in weekday");
        return false;
    }
    date->weekday = nameIndex(kWeekdays, t, n);
    if (date->weekday < 0) {
        Lexer_storeError(lex, "Invalid weekday");
        return false;
    }
    if (!need(lex, ',', "comma")) return false;
    // The result is ignored, so the space after the comma is optional; the other separators are
    // mandatory.
    siptok_get(lex, LexKind(' '));
    // The field is assigned before ok is tested, so a failed number leaves 0 in it.
    date->day = uint8_t(Rfc1123Date_decodeNumber(lex, pool, 1, 31, &ok, "monthday"));
    if (!ok || !need(lex, ' ', "space")) return false;
    if (!siptok_get(lex, SIPTOK_ALPHA, &t, &n)) {
        Lexer_storeError(lex, "Invalid characters in month");
        return false;
    }
    date->month = Rfc1123Date_monthIndex(t, n);
    if (date->month < 0) {
        Lexer_storeError(lex, "Invalid month");
        return false;
    }
    if (!need(lex, ' ', "space")) return false;
    date->year = int32_t(Rfc1123Date_decodeNumber(lex, pool, 0, 9999, &ok, "year"));
    if (!ok || !need(lex, ' ', "space")) return false;
    date->hour = uint8_t(Rfc1123Date_decodeNumber(lex, pool, 0, 23, &ok, "hour"));
    if (!ok || !need(lex, ':', "colon")) return false;
    date->minute = uint8_t(Rfc1123Date_decodeNumber(lex, pool, 0, 59, &ok, "minute"));
    if (!ok || !need(lex, ':', "colon")) return false;
    date->second = uint8_t(Rfc1123Date_decodeNumber(lex, pool, 0, 59, &ok, "second"));
    if (!ok || !need(lex, ' ', "space")) return false;
    if (!siptok_get(lex, SIPTOK_ALPHA, &t, &n)) {
        Lexer_storeError(lex, "Invalid characters in GMT");
        return false;
    }
    // Unlike the weekday and month names, GMT must match in upper case.
    if (n != 3 || strncmp(t, "GMT", 3) != 0) {
        Lexer_storeError(lex, "Invalid GMT string");
        return false;
    }
    return true;
}

// An index outside its table leaves the name out, but the separators around it are still written.
void Rfc1123Date_encode(const Rfc1123Date* date, StrBuf* sink)
{
    char text[64];
    if (date->weekday >= 0 && date->weekday <= 6) StrBuf_putString(sink, kWeekdays[date->weekday]);
    StrBuf_putString(sink, ", ");
    snprintf(text, sizeof text, "%02d ", int(date->day));
    StrBuf_putString(sink, text);
    if (date->month >= 0 && date->month <= 11) StrBuf_putString(sink, kMonths[date->month]);
    snprintf(text, sizeof text, " %04d %02d:%02d:%02d GMT", int(date->year), int(date->hour), int(date->minute),
             int(date->second));
    StrBuf_putString(sink, text);
}
