/* kolvex-cli's results: aligned lines, or the objects of the JSON document's "results" array,
 * written as they come. */
#ifndef KOLVEX_CLI_RESULTS_H
#define KOLVEX_CLI_RESULTS_H

#include <stddef.h>
#include <stdint.h>

#include "options.h"

/* A command's result: its name and the export's result code. */
void result_begin(const options* o, const char* command, int32_t r);
/* A field of bytes, upper-case hex. */
void result_field_hex(const options* o, const char* name, const unsigned char* bytes, size_t n);
/* A field of Windows-1252 text. */
void result_field_text(const options* o, const char* name, const char* text);
/* Ends the result and flushes it. */
void result_end(const options* o);

#endif
