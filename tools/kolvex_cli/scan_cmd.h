/* kolvex-cli's bus scans: by primary address and by the wildcard search over secondary
 * identities, each on a link of its own with a short reply time-out. */
#ifndef KOLVEX_CLI_SCAN_CMD_H
#define KOLVEX_CLI_SCAN_CMD_H

#include "Kolvex.h"

typedef struct {
    ComPara com;
    InitPara link;
    const char* repeat;   /* repetitions after a failed exchange, "0".."9" */
    const char* port;     /* as the user gave it, for messages */
    int from, to;         /* primary addresses, inclusive */
    int reply_timeout_ms; /* wait for each received byte; <= 0: the answer window */
    const char* mask;     /* 8 identity digits or 16 hex digits, F wildcards (secondary scan) */
    int json;
} scan_options;

/* The M-Bus answer window at a rate (330 bit times + 50 ms) and a margin for the adapter. */
int scan_default_reply_timeout(int32_t baud);

/* Each reception of a scan ends at the latest this long after its request: the wait for a
 * first byte and the line time of the longest frame at the rate. */
int scan_reply_limit(int reply_timeout_ms, int32_t baud);

/* scan: link reset, then a data request at each primary address from..to. Returns the exit
 * status: 0 when the scan ran, 1 when the port could not be opened. */
int scan_primary(const scan_options* o);

/* scan-secondary: selects with CI 52 at 253 by mask, reads each single match, narrows a digit
 * at a time where several answer; each mask is selected once, so the search is bounded by the
 * mask's eight digits. A meter counts as found only when its reply's identification lies
 * within the mask. Exit status as scan_primary, and 1 when the bus answers every selection (a
 * meter that ignores the mask, or a fault): the search ends there with what it found. */
int scan_secondary(const scan_options* o);

#endif
