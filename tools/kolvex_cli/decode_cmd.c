#define _POSIX_C_SOURCE 200809L

#include "decode_cmd.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "VelmorDecode.h"
#include "tool_text/text.h"

/* A telegram file is small; anything larger is not one. */
#define MAX_INPUT (1024 * 1024)

static const char* const program = "kolvex-cli";

/* The library renders into a buffer of the size it asks for; NULL when memory runs out. */
typedef long (*render_fn)(const void* in, size_t n, int format, char* out, size_t cap, int* errors,
                          const void* extra);

static long render_frame(const void* in, size_t n, int format, char* out, size_t cap, int* errors,
                         const void* extra) {
    (void)extra;
    return VelmorDecode_MbusFrame((const unsigned char*)in, n, format, out, cap, errors);
}

static long render_read_out(const void* in, size_t n, int format, char* out, size_t cap,
                            int* errors, const void* extra) {
    const int* options = (const int*)extra;
    return VelmorDecode_ReadOut((const char*)in, n, options ? *options : 0, format, out, cap,
                                errors);
}

static long render_user_data(const void* in, size_t n, int format, char* out, size_t cap,
                             int* errors, const void* extra) {
    const unsigned char* cac = (const unsigned char*)extra;
    return VelmorDecode_MbusUserData(cac[0], cac[1], cac[2], (const unsigned char*)in, n, format,
                                     out, cap, errors);
}

static char* rendered(render_fn fn, const void* in, size_t n, int format, int* errors,
                      const void* extra) {
    long need = fn(in, n, format, NULL, 0, errors, extra);
    char* out;
    if (need < 0) return NULL;
    out = malloc((size_t)need + 1);
    if (!out) return NULL;
    fn(in, n, format, out, (size_t)need + 1, errors, extra);
    return out;
}

static char* read_all(const char* name, size_t* n) {
    FILE* in = strcmp(name, "-") == 0 ? stdin : fopen(name, "rb");
    char* buf;
    size_t got;
    if (!in) {
        fprintf(stderr, "%s: %s: %s\n", program, name, strerror(errno));
        return NULL;
    }
    buf = malloc(MAX_INPUT + 1);
    if (!buf) {
        if (in != stdin) fclose(in);
        fprintf(stderr, "%s: out of memory\n", program);
        return NULL;
    }
    got = fread(buf, 1, MAX_INPUT + 1, in);
    if (ferror(in) || got > MAX_INPUT) {
        fprintf(stderr, "%s: %s: %s\n", program, name,
                got > MAX_INPUT ? "larger than 1 MiB, not a telegram" : strerror(errno));
        free(buf);
        buf = NULL;
    }
    if (in != stdin) fclose(in);
    *n = got;
    return buf;
}

/* Decodes one file; 0 when it decoded without errors. */
static int decode_one(int json, const char* name, int label) {
    size_t n = 0, start = 0;
    char* text = read_all(name, &n);
    char* out = NULL;
    int errors = 0;
    if (!text) return 1;
    while (start < n && isspace((unsigned char)text[start])) ++start;
    if (start < n && (text[start] == '/' || text[start] == 0x02)) {
        out = rendered(render_read_out, text + start, n - start,
                       json ? VELMOR_DECODE_JSON : VELMOR_DECODE_TEXT, &errors, NULL);
    } else {
        unsigned char* bytes = malloc(n / 2 + 1);
        long count = bytes ? tool_hex_parse_dump(text, n, bytes, n / 2 + 1) : -1;
        if (count <= 0 || bytes[0] != 0x68) {
            fprintf(stderr,
                    "%s: %s: neither an M-Bus long frame as hex text (68 ...) nor a read-out "
                    "(/...!)\n",
                    program, name);
            free(bytes);
            free(text);
            return 1;
        }
        out = rendered(render_frame, bytes, (size_t)count,
                       json ? VELMOR_DECODE_JSON : VELMOR_DECODE_TEXT, &errors, NULL);
        free(bytes);
    }
    free(text);
    if (!out) {
        fprintf(stderr, "%s: %s: out of memory\n", program, name);
        return 1;
    }
    if (json) {
        printf("%s\n", out);
    } else {
        if (label) printf("== %s\n", name);
        fputs(out, stdout);
    }
    free(out);
    fflush(stdout);
    return errors ? 1 : 0;
}

int decode_files(int json, char* const* files, int nfiles) {
    int i, status = 0;
    for (i = 0; i < nfiles; ++i)
        if (decode_one(json, files[i], nfiles > 1) != 0) status = 1;
    return status;
}

static void print_decoded(int json, char* out) {
    if (!out) {
        fprintf(stderr, "%s: out of memory while decoding\n", program);
        return;
    }
    if (json) {
        printf(", \"decoded\": %s", out);
    } else {
        /* Indented under the result's line. */
        const char* line = out;
        while (*line) {
            const char* end = strchr(line, '\n');
            size_t len = end ? (size_t)(end - line) : strlen(line);
            printf("  %.*s\n", (int)len, line);
            line += len + (end ? 1 : 0);
        }
    }
    free(out);
}

void decode_print_read_out(int json, const char* text, size_t n) {
    /* The ZVEI exchange hands the text over without ETX and block check. */
    const int options = VELMOR_DECODE_ETX_REMOVED;
    int errors = 0;
    print_decoded(json,
                  rendered(render_read_out, text, n, json ? VELMOR_DECODE_JSON : VELMOR_DECODE_TEXT,
                           &errors, &options));
}

/* The reading of one reply's user data (the library's hex text, empty when the reply has
 * none), rendered; NULL when memory runs out or the data is no hex text, which not_hex then
 * says. */
static char* user_data_rendering(int format, unsigned char c, unsigned char a, unsigned char ci,
                                 const char* hex_data, int* not_hex) {
    const unsigned char cac[3] = {c, a, ci};
    size_t n = strlen(hex_data);
    unsigned char* bytes = malloc(n / 2 + 1);
    long count = !bytes ? -1 : n == 0 ? 0 : tool_hex_parse(hex_data, n, bytes, n / 2 + 1);
    int errors = 0;
    char* out =
        count < 0 ? NULL : rendered(render_user_data, bytes, (size_t)count, format, &errors, cac);
    if (not_hex) *not_hex = count < 0;
    free(bytes);
    return out;
}

void decode_print_user_data(int json, unsigned char c, unsigned char a, unsigned char ci,
                            const char* hex_data) {
    int not_hex = 0;
    char* out = user_data_rendering(json ? VELMOR_DECODE_JSON : VELMOR_DECODE_TEXT, c, a, ci,
                                    hex_data, &not_hex);
    if (not_hex) {
        if (json)
            printf(", \"decoded\": null");
        else
            printf("  (the reply's data is not hex text, nothing to decode)\n");
        return;
    }
    print_decoded(json, out);
}

int decode_more_records_follow(unsigned char c, unsigned char a, unsigned char ci,
                               const char* hex_data) {
    char* doc = user_data_rendering(VELMOR_DECODE_JSON, c, a, ci, hex_data, NULL);
    /* A quote inside a JSON string is escaped, so the key cannot match inside a value. */
    int more = doc && strstr(doc, "\"more_records_follow\": true") != NULL;
    free(doc);
    return more;
}

/* The bracket that closes the array or object opened at open, skipping strings; NULL when
 * none does. */
static const char* json_close(const char* open) {
    const char* p;
    int depth = 0, quoted = 0;
    for (p = open; *p; ++p) {
        if (quoted) {
            if (*p == '\\' && p[1])
                ++p;
            else if (*p == '"')
                quoted = 0;
        } else if (*p == '"') {
            quoted = 1;
        } else if (*p == '[' || *p == '{') {
            ++depth;
        } else if ((*p == ']' || *p == '}') && --depth == 0) {
            return p;
        }
    }
    return NULL;
}

/* The opening bracket of the top-level array key ("records", "errors") of a decoded document:
 * the last occurrence, as records hold no such key and the header comes first. */
static const char* json_array(const char* doc, const char* key) {
    const char* found = NULL;
    const char* p = doc;
    size_t n = strlen(key);
    while ((p = strstr(p, key)) != NULL) {
        found = p;
        p += n;
    }
    return found ? found + n - 1 : NULL;
}

static void print_merged_json(int n, char** docs) {
    static const char* const records_key = "\"records\": [";
    static const char* const errors_key = "\"errors\": [";
    const char *open, *close, *last_close, *errors_open;
    int i, items;
    for (i = 0; i < n; ++i) {
        if (!docs[i] || !(open = json_array(docs[i], records_key)) || !json_close(open) ||
            !(open = json_array(docs[i], errors_key)) || !json_close(open)) {
            printf(", \"decoded\": null");
            return;
        }
    }
    open = json_array(docs[0], records_key);
    printf(", \"decoded\": %.*s", (int)(open + 1 - docs[0]), docs[0]);
    for (i = 0, items = 0; i < n; ++i) {
        open = json_array(docs[i], records_key);
        close = json_close(open);
        if (close > open + 1)
            printf("%s%.*s", items++ ? ", " : "", (int)(close - open - 1), open + 1);
    }
    /* The last telegram's end: more_records_follow, manufacturer data, application error. */
    last_close = json_close(json_array(docs[n - 1], records_key));
    errors_open = json_array(docs[n - 1], errors_key);
    printf("%.*s", (int)(errors_open + 1 - last_close), last_close);
    for (i = 0, items = 0; i < n; ++i) {
        open = json_array(docs[i], errors_key);
        close = json_close(open);
        if (close > open + 1)
            printf("%s%.*s", items++ ? ", " : "", (int)(close - open - 1), open + 1);
    }
    printf("], \"telegrams\": %d}", n);
}

static int starts_with(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

/* Lines of each telegram's text: the first one's header lines, the column heads once, every
 * record line, the errors and manufacturer data of each, and "more records follow" of the last. */
static void print_merged_text(int n, char** docs) {
    int i, heads = 0;
    for (i = 0; i < n; ++i) {
        const char* line = docs[i];
        int in_header = i == 0;
        if (!line) {
            printf("  telegram %d: nothing to decode\n", i + 1);
            continue;
        }
        while (*line) {
            const char* end = strchr(line, '\n');
            int len = (int)(end ? end - line : (long)strlen(line));
            if (starts_with(line, "storage tariff")) {
                in_header = 0;
                if (!heads++) printf("  %.*s\n", len, line);
            } else if (line[0] == ' ') {
                in_header = 0;
                printf("  %.*s\n", len, line);
            } else if (starts_with(line, "error at") || starts_with(line, "manufacturer data")) {
                printf("  telegram %d: %.*s\n", i + 1, len, line);
            } else if (starts_with(line, "more records follow")) {
                if (i == n - 1) printf("  %.*s\n", len, line);
            } else if (in_header) {
                printf("  %.*s\n", len, line);
            }
            line += len + (end ? 1 : 0);
        }
    }
}

void decode_print_telegrams(int json, int n, const unsigned char* c, const unsigned char* a,
                            const unsigned char* ci, char* const* hex_data) {
    char** docs;
    int i;
    if (n <= 0) {
        if (json) printf(", \"decoded\": null");
        return;
    }
    docs = calloc((size_t)n, sizeof *docs);
    if (!docs) {
        fprintf(stderr, "%s: out of memory while decoding\n", program);
        return;
    }
    for (i = 0; i < n; ++i)
        docs[i] = user_data_rendering(json ? VELMOR_DECODE_JSON : VELMOR_DECODE_TEXT, c[i], a[i],
                                      ci[i], hex_data[i], NULL);
    if (json)
        print_merged_json(n, docs);
    else
        print_merged_text(n, docs);
    for (i = 0; i < n; ++i) free(docs[i]);
    free(docs);
}
