/* Text helpers of kolvex-cli: checked numbers, Windows-1252 to UTF-8, JSON strings. */
#ifndef KOLVEX_CLI_TEXT_H
#define KOLVEX_CLI_TEXT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* Whole number within [lo, hi]: decimal, or hex after 0x. 0 on success, -1 otherwise. */
int cli_parse_integer(const char* text, long long lo, long long hi, long long* out);

/* 1 when text is whole hex bytes (an even number of hex digits, at least two). */
int cli_is_hex_bytes(const char* text);

/* Writes bytes (Windows-1252) as UTF-8; with unix_lines, CR LF and lone CR become LF. */
void cli_write_utf8(FILE* out, const char* bytes, size_t n, int unix_lines);

/* Writes a JSON string literal of the Windows-1252 bytes. */
void cli_write_json_string(FILE* out, const char* bytes, size_t n);

/* Writes bytes as upper-case hex, blank-separated. */
void cli_write_hex(FILE* out, const unsigned char* bytes, size_t n);

#endif
