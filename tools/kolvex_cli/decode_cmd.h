/* kolvex-cli's readings: telegrams from files, and what request and zvei read, decoded through
 * the decoding library's C API. */
#ifndef KOLVEX_CLI_DECODE_CMD_H
#define KOLVEX_CLI_DECODE_CMD_H

#include <stddef.h>

/* decode [--json] FILE...: each file (or "-", standard input) holds one telegram, an M-Bus long
 * frame as hex text or a read-out as it came from the line. Returns the exit status: 0 when
 * every telegram decoded without errors, 1 otherwise. */
int decode_files(int json, char* const* files, int nfiles);

/* The reading of a request's reply (C, A, CI and the data as hex text). In JSON as a field
 * ", \"decoded\": {...}" of the open result object, else as lines after the result's line. */
void decode_print_user_data(int json, unsigned char c, unsigned char a, unsigned char ci,
                            const char* hex_data);

/* Whether the reply's records end with the more-records-follow DIF 1F. */
int decode_more_records_follow(unsigned char c, unsigned char a, unsigned char ci,
                               const char* hex_data);

/* The telegrams of one meter (C, A, CI and the data of each) as one reading: the first one's
 * header, the records of all in order, the end (more records follow, manufacturer data) of the
 * last and the errors of all. In JSON as a field ", \"decoded\": {...}" whose document also
 * says "telegrams": n; else as lines. */
void decode_print_telegrams(int json, int n, const unsigned char* c, const unsigned char* a,
                            const unsigned char* ci, char* const* hex_data);

/* The reading of a ZVEI exchange's text, in the same two forms. */
void decode_print_read_out(int json, const char* text, size_t n);

#endif
