#include "cli_text.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

int cli_parse_integer(const char* text, long long lo, long long hi, long long* out) {
    size_t sign = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    int base = 10;
    char* end = NULL;
    long long v;
    if (text[0] == '\0' || isspace((unsigned char)text[0])) return -1;
    /* A leading 0 is not octal: a user who writes 010 means ten. */
    if (text[sign] == '0' && (text[sign + 1] == 'x' || text[sign + 1] == 'X')) base = 16;
    errno = 0;
    v = strtoll(text, &end, base);
    if (*end != '\0' || errno != 0 || v < lo || v > hi) return -1;
    *out = v;
    return 0;
}
