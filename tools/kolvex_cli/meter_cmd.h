/* kolvex-cli's meter services over the link library's exports: every telegram of a meter that
 * sends several, a new primary address and a new rate, each checked by reading back. */
#ifndef KOLVEX_CLI_METER_CMD_H
#define KOLVEX_CLI_METER_CMD_H

#include <stddef.h>

#include "Kolvex.h"

/* The telegrams request --all reads unless told otherwise, and the most it may be told. */
#define TELEGRAMS_DEFAULT 64
#define TELEGRAMS_MOST 1000

/* The telegrams of one reading, in the order they came. */
typedef struct {
    int count, max;
    unsigned char *c, *a, *ci;
    char** data;        /* hex text of each reply's data, malloc'd */
    const char* failed; /* the export that failed ("Normalize", "RequestData"), or NULL */
    char why[256];      /* why the telegrams are no reading when every export succeeded */
    char* refused;      /* hex text of the reply a check refused (not in data), malloc'd */
    unsigned char refused_ci;
} telegram_list;

void telegram_list_free(telegram_list* t);

/* request --all: resets the link (unless the address is 253, where a reset would end the
 * selection), then requests user data with the frame-count bit set, cleared, set ... (Mode bit 6
 * cleared, bit 7 toggled through InitSchicht2: the exports keep no frame-count state of their
 * own) until a telegram no longer says more records follow. link is the configuration in
 * force; it is set again at the end. Each reply must be a data response carrying the
 * identification of the first (and the first one the selection's, when selected is the select
 * data of --secondary); a reply with the access number of the one before (the meter missed
 * the toggle) is no new telegram and is asked for again, twice at most. Returns the result of
 * the export that failed, else -1 with why set when a check failed or max telegrams came and
 * more records would follow, else 0. */
int32_t meter_read_all(const InitPara* link, const char* repeat, int max, const char* selected,
                       telegram_list* out);

/* A reply to a request of the selected meter (selected: the select data of --secondary) is
 * its reading: a data response whose identification the selection picks. 0, or -1 with why
 * said. */
int32_t meter_check_selected(unsigned ci, const char* data, const char* selected, char* why,
                             size_t cap);

/* The rates of the baud-rate switch, CI B8 (300) to BF (38400); 0 when rate is none of them. */
int meter_baud_switch_ci(long long rate);

/* set-address OLD NEW: a request at OLD for the meter's identity number, send-user-data CI 51
 * with DIF 01 VIF 7A NEW at OLD, then a request at NEW whose reply must come from NEW with that
 * identity. A meter whose reply carries none is moved only onto a free address (no answer to a
 * link reset at NEW), so that the read-back cannot be another meter's. Returns 0, or writes why
 * into why and returns the failing export's result (-1 when every export succeeded but the check
 * did not). */
int32_t meter_set_address(const InitPara* link, const char* repeat, int old_address,
                          int new_address, char* why, size_t cap);

/* set-baud RATE: the switch CI at the present rate (an E5 expected), the port opened again at
 * RATE, and a request there. com is updated to the new rate when the meter acknowledged. Returns
 * as meter_set_address. */
int32_t meter_set_baud(ComPara* com, const InitPara* link, const char* repeat, const char* program,
                       long long rate, char* why, size_t cap);

#endif
