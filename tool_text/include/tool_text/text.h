/* Text conventions the tools share: one grammar of hex bytes, upper-case hex output, JSON
 * string literals of Windows-1252 text (the libraries' single-byte code page). C99 and C++;
 * pure functions, no state. */
#ifndef TOOL_TEXT_TEXT_H
#define TOOL_TEXT_TEXT_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The value of a hex digit (either case), -1 for any other character. */
int tool_hex_digit(int c);

/* Hex bytes in the one grammar of the tools: two hex digits a byte, blanks (space, tab) only
 * between bytes ("0B", "FD 1B 00", "fd1b00"). Returns the number of bytes the text holds and
 * writes the first cap of them to out (out may be NULL when cap is 0); -1 when the text is no
 * hex bytes: no bytes, a lone digit, a sign, a 0x, a blank before the first or after the last
 * byte. */
long tool_hex_parse(const char* text, size_t n, unsigned char* out, size_t cap);

/* The same grammar for a file's hex dump: any white space (line breaks too) also before the
 * first byte, between bytes and after the last. */
long tool_hex_parse_dump(const char* text, size_t n, unsigned char* out, size_t cap);

/* Upper-case hex of the bytes into out, with sep between bytes ('\0' for none), and a NUL.
 * out holds at least 3 * n + 1 characters. Returns the characters written without the NUL. */
size_t tool_hex_format(const unsigned char* bytes, size_t n, char sep, char* out);

/* Writes the bytes as upper-case hex, blank-separated. */
void tool_hex_write(FILE* out, const unsigned char* bytes, size_t n);

/* The Unicode code point of a Windows-1252 byte. The five bytes the code page leaves
 * unassigned keep their value (C1 controls), so nothing is lost. */
unsigned tool_cp1252_code_point(unsigned char byte);

/* The Windows-1252 byte of a code point; -1 when the code page has none. */
int tool_cp1252_byte(unsigned code_point);

/* The Windows-1252 bytes as UTF-8. Like snprintf, writes at most cap - 1 characters and a NUL
 * (out may be NULL when cap is 0) and returns the length the whole text needs. */
size_t tool_cp1252_utf8(const char* bytes, size_t n, char* out, size_t cap);

/* Writes the Windows-1252 bytes as UTF-8; with unix_lines, CR LF and lone CR become LF. */
void tool_cp1252_write_utf8(FILE* out, const char* bytes, size_t n, int unix_lines);

/* A JSON string literal (quotes included) of Windows-1252 bytes, as UTF-8: quote and backslash
 * escaped, controls (C0, DEL, C1) as \u00xx. Like snprintf, writes at most cap - 1 characters
 * and a NUL (out may be NULL when cap is 0) and returns the length the whole literal needs. */
size_t tool_json_string(const char* bytes, size_t n, char* out, size_t cap);

/* Writes the JSON string literal of the Windows-1252 bytes. */
void tool_json_write(FILE* out, const char* bytes, size_t n);

#ifdef __cplusplus
}
#endif

#endif
