/*
 * Reads and writes hex bytes and turns Windows-1252 text into UTF-8 or JSON string literals. Both
 * hex readers share one parser that takes its gap test as a function pointer. The UTF-8 and JSON
 * writers push their characters through a sink, which is either a stream or a bounded buffer. A
 * buffer sink goes on counting past its capacity, so a caller can ask for the length first and
 * call again with enough room.
 */
#include "tool_text/text.h"

/* Code points of Windows-1252 bytes 80 to 9F; 0 where the code page assigns nothing. */
static const unsigned short high_controls[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

static const char upper_digits[] = "0123456789ABCDEF";

int tool_hex_digit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

static int is_blank(char c) {
    return c == ' ' || c == '\t';
}

static int is_white(char c) {
    return is_blank(c) || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/* Counts the bytes of the whole text but stores just the first cap of them, so cap 0 with a null
   out only measures. When it returns -1, out may already hold the bytes ahead of the bad spot. */
static long parse(const char* text, size_t n, unsigned char* out, size_t cap, int (*gap)(char)) {
    size_t i = 0;
    long count = 0;
    /* A dump may also be surrounded by white space; the grammar allows blanks between bytes
     * only. */
    if (gap == is_white) {
        while (i < n && gap(text[i])) ++i;
        while (n > i && gap(text[n - 1])) --n;
    }
    while (i < n) {
        int high, low;
        /* Gaps are skipped only once a byte has been read, so a leading blank reaches the digit
           test and fails. "FD 1B" reads FD at 0, skips the blank and reads 1B at 3; "F D" fails
           because its blank stands where a low digit must be. */
        if (count > 0)
            while (i < n && gap(text[i])) ++i;
        if (i + 1 >= n) return -1; /* a lone digit, or blanks at the end */
        high = tool_hex_digit((unsigned char)text[i]);
        low = tool_hex_digit((unsigned char)text[i + 1]);
        if (high < 0 || low < 0) return -1;
        if ((size_t)count < cap) out[count] = (unsigned char)(high << 4 | low);
        ++count;
        i += 2;
    }
    /* An empty text, or a dump of nothing but white space, skips the loop and is refused here. */
    return count > 0 ? count : -1;
}

long tool_hex_parse(const char* text, size_t n, unsigned char* out, size_t cap) {
    return parse(text, n, out, cap, is_blank);
}

long tool_hex_parse_dump(const char* text, size_t n, unsigned char* out, size_t cap) {
    return parse(text, n, out, cap, is_white);
}

size_t tool_hex_format(const unsigned char* bytes, size_t n, char sep, char* out) {
    size_t i, k = 0;
    for (i = 0; i < n; ++i) {
        if (i > 0 && sep) out[k++] = sep;
        out[k++] = upper_digits[bytes[i] >> 4];
        out[k++] = upper_digits[bytes[i] & 15];
    }
    out[k] = '\0';
    return k;
}

void tool_hex_write(FILE* out, const unsigned char* bytes, size_t n) {
    size_t i;
    for (i = 0; i < n; ++i) {
        if (i > 0) fputc(' ', out);
        fputc(upper_digits[bytes[i] >> 4], out);
        fputc(upper_digits[bytes[i] & 15], out);
    }
}

unsigned tool_cp1252_code_point(unsigned char byte) {
    if (byte >= 0x80 && byte < 0xA0 && high_controls[byte - 0x80] != 0)
        return high_controls[byte - 0x80];
    return byte;
}

/* Searches 80 to 9F with the forward mapping, so the two directions agree: 20AC gives 80, the
   unassigned 81 gives 81, and code point 80 gives -1. */
int tool_cp1252_byte(unsigned code_point) {
    int b;
    if (code_point < 0x80 || (code_point >= 0xA0 && code_point <= 0xFF)) return (int)code_point;
    for (b = 0; b < 32; ++b)
        if (tool_cp1252_code_point((unsigned char)(0x80 + b)) == code_point) return 0x80 + b;
    return -1;
}

/* Where text goes: a stream, or a bounded buffer that counts what would not fit. */
typedef struct {
    FILE* file;
    char* buf;
    size_t cap;
    size_t len;
} sink;

/* Comparing len + 1 with cap keeps the last cell for the NUL and also holds for cap 0, where cap -
   1 would wrap around. */
static void put(sink* s, char c) {
    if (s->file)
        fputc((unsigned char)c, s->file);
    else if (s->len + 1 < s->cap)
        s->buf[s->len] = c;
    ++s->len;
}

static void put_utf8(sink* s, unsigned cp) {
    if (cp < 0x80) {
        put(s, (char)cp);
    } else if (cp < 0x800) {
        put(s, (char)(0xC0 | (cp >> 6)));
        put(s, (char)(0x80 | (cp & 0x3F)));
    } else {
        /* Three bytes suffice, as the table's largest code point is 2122. 20AC becomes E2 82 AC. */
        put(s, (char)(0xE0 | (cp >> 12)));
        put(s, (char)(0x80 | ((cp >> 6) & 0x3F)));
        put(s, (char)(0x80 | (cp & 0x3F)));
    }
}

static void utf8(sink* s, const char* bytes, size_t n, int unix_lines) {
    size_t i;
    for (i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)bytes[i];
        if (unix_lines && c == '\r') {
            put(s, '\n');
            if (i + 1 < n && bytes[i + 1] == '\n') ++i;
            continue;
        }
        put_utf8(s, tool_cp1252_code_point(c));
    }
}

/* NUL-terminates a buffer sink and returns the length the whole text needs. */
static size_t finish(sink* s) {
    /* With cap 4 and four characters, three are stored, the NUL goes to index 3 and 4 is returned. */
    if (s->cap > 0) s->buf[s->len < s->cap ? s->len : s->cap - 1] = '\0';
    return s->len;
}

size_t tool_cp1252_utf8(const char* bytes, size_t n, char* out, size_t cap) {
    sink s = {0, 0, 0, 0};
    s.buf = out;
    s.cap = cap;
    utf8(&s, bytes, n, 0);
    return finish(&s);
}

void tool_cp1252_write_utf8(FILE* out, const char* bytes, size_t n, int unix_lines) {
    sink s = {0, 0, 0, 0};
    s.file = out;
    utf8(&s, bytes, n, unix_lines);
}

static void json_string(sink* s, const char* bytes, size_t n) {
    size_t i;
    put(s, '"');
    for (i = 0; i < n; ++i) {
        unsigned cp = tool_cp1252_code_point((unsigned char)bytes[i]);
        if (cp == '"' || cp == '\\') {
            put(s, '\\');
            put(s, (char)cp);
        } else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
            /* Here cp is below A0, so two digits after the zeros hold it: a line feed ends in
               000a. */
            put(s, '\\');
            put(s, 'u');
            put(s, '0');
            put(s, '0');
            put(s, "0123456789abcdef"[cp >> 4]);
            put(s, "0123456789abcdef"[cp & 15]);
        } else {
            put_utf8(s, cp);
        }
    }
    put(s, '"');
}

size_t tool_json_string(const char* bytes, size_t n, char* out, size_t cap) {
    sink s = {0, 0, 0, 0};
    s.buf = out;
    s.cap = cap;
    json_string(&s, bytes, n);
    return finish(&s);
}

void tool_json_write(FILE* out, const char* bytes, size_t n) {
    sink s = {0, 0, 0, 0};
    s.file = out;
    json_string(&s, bytes, n);
}
