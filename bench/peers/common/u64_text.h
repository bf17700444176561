/* Decimal text of an unsigned 64-bit value, shared by every compiled peer so
   that they differ in their binding only, never in how they write digits. */
#ifndef BENCH_U64_TEXT_H
#define BENCH_U64_TEXT_H

#include <stddef.h>
#include <stdint.h>

enum { U64_TEXT_MAX = 20 };

/* Writes the digits, most significant first, to the end of buf and returns
   the index of the first one; the text is buf[start .. U64_TEXT_MAX). */
static inline size_t u64_text(uint64_t value, char buf[U64_TEXT_MAX])
{
    size_t start = U64_TEXT_MAX;
    do {
        buf[--start] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return start;
}

#endif
