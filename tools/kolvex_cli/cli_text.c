#include "cli_text.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

/* Code points of Windows-1252 bytes 80 to 9F; 0 where the code page assigns nothing (those
 * bytes become the C1 control of the same value). */
static const unsigned short high_controls[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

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

int cli_is_hex_bytes(const char* text) {
    size_t n = strlen(text), i;
    if (n == 0 || n % 2 != 0) return 0;
    for (i = 0; i < n; ++i)
        if (!isxdigit((unsigned char)text[i])) return 0;
    return 1;
}

static void put_code_point(FILE* out, unsigned cp) {
    if (cp < 0x80) {
        fputc((int)cp, out);
    } else if (cp < 0x800) {
        fputc((int)(0xC0 | (cp >> 6)), out);
        fputc((int)(0x80 | (cp & 0x3F)), out);
    } else {
        fputc((int)(0xE0 | (cp >> 12)), out);
        fputc((int)(0x80 | ((cp >> 6) & 0x3F)), out);
        fputc((int)(0x80 | (cp & 0x3F)), out);
    }
}

static unsigned code_point(unsigned char c) {
    if (c >= 0x80 && c < 0xA0 && high_controls[c - 0x80] != 0) return high_controls[c - 0x80];
    return c;
}

void cli_write_utf8(FILE* out, const char* bytes, size_t n, int unix_lines) {
    size_t i;
    for (i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)bytes[i];
        if (unix_lines && c == '\r') {
            fputc('\n', out);
            if (i + 1 < n && bytes[i + 1] == '\n') ++i;
            continue;
        }
        put_code_point(out, code_point(c));
    }
}

void cli_write_json_string(FILE* out, const char* bytes, size_t n) {
    size_t i;
    fputc('"', out);
    for (i = 0; i < n; ++i) {
        unsigned cp = code_point((unsigned char)bytes[i]);
        if (cp == '"' || cp == '\\') {
            fputc('\\', out);
            fputc((int)cp, out);
        } else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
            fprintf(out, "\\u%04x", cp);
        } else {
            put_code_point(out, cp);
        }
    }
    fputc('"', out);
}

void cli_write_hex(FILE* out, const unsigned char* bytes, size_t n) {
    size_t i;
    for (i = 0; i < n; ++i) fprintf(out, i ? " %02X" : "%02X", bytes[i]);
}
