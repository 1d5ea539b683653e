/* kolvex-cli's meter services over the link library's exports: every telegram of a meter that
 * sends several, a new primary address and a new rate, each checked by reading back. */
#ifndef KOLVEX_CLI_METER_CMD_H
#define KOLVEX_CLI_METER_CMD_H

#include <stddef.h>

#include "Kolvex.h"

#define TELEGRAMS_MAX 64

/* The telegrams of one reading, in the order they came. */
typedef struct {
    int count;
    unsigned char c[TELEGRAMS_MAX], a[TELEGRAMS_MAX], ci[TELEGRAMS_MAX];
    char* data[TELEGRAMS_MAX]; /* hex text of each reply's data, malloc'd */
    const char* failed;        /* the export that failed ("Normalize", "RequestData"), or NULL */
} telegram_list;

void telegram_list_free(telegram_list* t);

/* request --all: resets the link (unless the address is 253, where a reset would end the
 * selection), then requests user data with the frame-count bit set, cleared, set ... (Mode bit 6
 * cleared, bit 7 toggled through InitSchicht2: the exports keep no frame-count state of their
 * own) until a telegram no longer says more records follow, or TELEGRAMS_MAX came. link is the
 * configuration in force; it is set again at the end. Returns the result of the export that
 * failed, else 0. */
int32_t meter_read_all(const InitPara* link, const char* repeat, telegram_list* out);

/* The rates of the baud-rate switch, CI B8 (300) to BF (38400); 0 when rate is none of them. */
int meter_baud_switch_ci(long long rate);

/* set-address OLD NEW: send-user-data CI 51 with DIF 01 VIF 7A NEW at OLD, then a request at
 * NEW whose reply must come from NEW. Returns 0, or writes why into why and returns the failing
 * export's result (-1 when every export succeeded but the check did not). */
int32_t meter_set_address(const InitPara* link, const char* repeat, int old_address,
                          int new_address, char* why, size_t cap);

/* set-baud RATE: the switch CI at the present rate (an E5 expected), the port opened again at
 * RATE, and a request there. com is updated to the new rate when the meter acknowledged. Returns
 * as meter_set_address. */
int32_t meter_set_baud(ComPara* com, const InitPara* link, const char* repeat, const char* program,
                       long long rate, char* why, size_t cap);

#endif
