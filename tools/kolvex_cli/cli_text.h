/* Checked numbers of kolvex-cli's options; hex, JSON and UTF-8 come from tool_text/text.h. */
#ifndef KOLVEX_CLI_TEXT_H
#define KOLVEX_CLI_TEXT_H

#include <stddef.h>

/* Whole number within [lo, hi]: decimal, or hex after 0x. 0 on success, -1 otherwise. */
int cli_parse_integer(const char* text, long long lo, long long hi, long long* out);

#endif
