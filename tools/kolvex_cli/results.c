#include "results.h"

#include <stdio.h>
#include <string.h>

#include "tool_text/text.h"

static int json_results;

void result_begin(const options* o, const char* command, int32_t r) {
    if (o->json) {
        printf("%s\n    {\"command\": \"%s\", \"result\": %d", json_results++ ? "," : "", command,
               (int)r);
    } else {
        printf("%-10s %d", command, (int)r);
    }
}

void result_field_hex(const options* o, const char* name, const unsigned char* bytes, size_t n) {
    if (o->json) {
        printf(", \"%s\": \"", name);
        tool_hex_write(stdout, bytes, n);
        putchar('"');
    } else {
        printf("  %s=", name);
        tool_hex_write(stdout, bytes, n);
    }
}

void result_field_text(const options* o, const char* name, const char* text) {
    if (o->json) {
        printf(", \"%s\": ", name);
        tool_json_write(stdout, text, strlen(text));
    } else {
        printf("  %s=%s", name, text);
    }
}

void result_end(const options* o) {
    putchar(o->json ? '}' : '\n');
    fflush(stdout);
}
