/* Decimal text of an unsigned 64-bit value, shared by every compiled peer so
   that they differ in their binding only, never in how they write digits. Two
   digits per division, as the C++ library's std::to_chars writes them, and as
   qelt's own write_decimal (src/values/decimal_str.hpp) does: a change to
   one belongs in the other, or the comparison stops being one of bindings. */
#ifndef BENCH_U64_TEXT_H
#define BENCH_U64_TEXT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

enum { U64_TEXT_MAX = 20 };

static const char u64_text_pairs[201] =
    "0001020304050607080910111213141516171819"
    "2021222324252627282930313233343536373839"
    "4041424344454647484950515253545556575859"
    "6061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

/* Writes the digits, most significant first, to the end of buf and returns
   the index of the first one; the text is buf[start .. U64_TEXT_MAX). */
static inline size_t u64_text(uint64_t value, char buf[U64_TEXT_MAX])
{
    size_t start = U64_TEXT_MAX;
    while (value >= 100) {
        start -= 2;
        memcpy(buf + start, u64_text_pairs + 2 * (value % 100), 2);
        value /= 100;
    }
    if (value >= 10) {
        start -= 2;
        memcpy(buf + start, u64_text_pairs + 2 * value, 2);
    } else {
        buf[--start] = (char)('0' + value);
    }
    return start;
}

#endif
