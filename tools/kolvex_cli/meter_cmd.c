#define _POSIX_C_SOURCE 200809L

#include "meter_cmd.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "decode_cmd.h"
#include "port.h"
#include "reply_check.h"
#include "tool_text/text.h"

#define EDATEN_SIZE 1201
#define SELECT_ADDRESS 253
#define CI_DATA_SEND 0x51
#define CI_BAUD_300 0xB8
#define MODE_FCB_AUTO 0x40
#define MODE_FCB_SET 0x80
#define ACK 0xE5
#define CI_APPLICATION_ERROR 0x70
/* Times in a row a meter may send the telegram before again, having missed the toggle. */
#define TELEGRAM_REPEATS_MOST 2

void telegram_list_free(telegram_list* t) {
    int i;
    for (i = 0; i < t->count; ++i) free(t->data[i]);
    free(t->c);
    free(t->a);
    free(t->ci);
    free(t->data);
    free(t->refused);
    t->c = t->a = t->ci = NULL;
    t->data = NULL;
    t->refused = NULL;
    t->count = 0;
}

static char* copy_text(const char* s) {
    char* out = malloc(strlen(s) + 1);
    if (out) strcpy(out, s);
    return out;
}

/* What a reply that is no data response is. */
static void not_data_text(unsigned ci, const char* data, const char* which, char* why, size_t cap) {
    unsigned char code = 0;
    if (ci == CI_APPLICATION_ERROR) {
        if (strlen(data) >= 2) tool_hex_parse(data, 2, &code, 1);
        snprintf(why, cap, "%s is an application error (CI 70, code %u), no data", which,
                 (unsigned)code);
    } else {
        snprintf(why, cap, "%s is no data response (CI %02X)", which, ci);
    }
}

int32_t meter_check_selected(unsigned ci, const char* data, const char* selected, char* why,
                             size_t cap) {
    unsigned char id[IDENTIFICATION_SIZE];
    char got[64], want[9];
    int k;
    /* The selection's identity digits, most significant first, as the user gave them. */
    for (k = 0; k < 4; ++k) {
        want[2 * k] = selected[6 - 2 * k];
        want[2 * k + 1] = selected[7 - 2 * k];
    }
    want[8] = '\0';
    if (!reply_is_data_response(ci)) {
        not_data_text(ci, data, "the reply", why, cap);
        return -1;
    }
    if (!reply_identification(ci, data, id)) {
        snprintf(why, cap,
                 "the reply (CI %02X) carries no identification to show it is the selected %s", ci,
                 want);
        return -1;
    }
    if (!identification_matches(id, selected)) {
        identification_text(id, 1, got, sizeof got);
        snprintf(why, cap, "the reply came from identification %s, not the selected %s", got, want);
        return -1;
    }
    return 0;
}

/* Room for max telegrams; 0 when there is none. */
static int telegram_list_make(telegram_list* t, int max) {
    const size_t n = (size_t)max;
    t->count = 0;
    t->max = max;
    t->failed = NULL;
    t->why[0] = '\0';
    t->refused = NULL;
    t->c = malloc(n);
    t->a = malloc(n);
    t->ci = malloc(n);
    t->data = malloc(n * sizeof *t->data);
    if (t->c && t->a && t->ci && t->data) return 1;
    telegram_list_free(t);
    return 0;
}

/* The check of telegram i (already stored) against the first: 1 when it is new, 0 when it
 * repeats the one before, -1 (why said) when it is no part of the reading. */
static int check_telegram(telegram_list* t, int i, const char* selected) {
    unsigned char first[IDENTIFICATION_SIZE], id[IDENTIFICATION_SIZE];
    char which[32], got[64], want[64];
    const unsigned ci = t->ci[i];
    const int with_id = reply_identification(ci, t->data[i], id);
    snprintf(which, sizeof which, "telegram %d", i + 1);
    if (!reply_is_data_response(ci)) {
        not_data_text(ci, t->data[i], which, t->why, sizeof t->why);
        return -1;
    }
    if (i == 0) {
        if (selected && meter_check_selected(ci, t->data[i], selected, t->why, sizeof t->why) != 0)
            return -1;
        return 1;
    }
    /* Telegrams of one meter carry its identity number. */
    if (reply_identification(t->ci[0], t->data[0], first)) {
        if (!with_id || memcmp(id, first, IDENTITY_SIZE) != 0) {
            identification_text(first, 0, want, sizeof want);
            if (with_id)
                identification_text(id, 0, got, sizeof got);
            else
                snprintf(got, sizeof got, "none (CI %02X)", ci);
            snprintf(t->why, sizeof t->why, "%s carries identification %s, not telegram 1's %s",
                     which, got, want);
            return -1;
        }
    }
    {
        const int access = reply_access_number(ci, t->data[i]);
        const int before = reply_access_number(t->ci[i - 1], t->data[i - 1]);
        if (access >= 0 ? access == before : strcmp(t->data[i], t->data[i - 1]) == 0) return 0;
    }
    return 1;
}

int32_t meter_read_all(const InitPara* link, const char* repeat, int max, const char* selected,
                       telegram_list* out) {
    static char edaten[EDATEN_SIZE];
    InitPara p = *link;
    int fcb = 1, repeated = 0;
    int32_t r = 0;
    if (!telegram_list_make(out, max)) {
        out->failed = "RequestData";
        snprintf(out->why, sizeof out->why, "out of memory");
        return -1;
    }
    /* After a reset the meter starts again at its first telegram. */
    if (link->A_Feld != SELECT_ADDRESS && (r = Normalize(0)) != 0) {
        out->failed = "Normalize";
        return r;
    }
    for (;;) {
        char fields[4] = "???";
        int i = out->count, verdict;
        if (i == max) {
            snprintf(out->why, sizeof out->why,
                     "%d telegrams read and the meter says more records follow: the limit "
                     "(--max-telegrams) was reached",
                     max);
            r = -1;
            break;
        }
        p.Mode =
            (uint8_t)((link->Mode & ~(MODE_FCB_AUTO | MODE_FCB_SET)) | (fcb ? MODE_FCB_SET : 0));
        InitSchicht2(&p, repeat);
        memset(edaten, 0, sizeof edaten);
        /* A failed attempt is repeated with the same bit, so the meter repeats its telegram. */
        r = RequestData(edaten, fields);
        if (r != 0) {
            out->failed = "RequestData";
            break;
        }
        out->data[i] = copy_text(edaten);
        if (!out->data[i]) {
            out->failed = "RequestData";
            r = -1;
            break;
        }
        out->c[i] = (unsigned char)fields[0];
        out->a[i] = (unsigned char)fields[1];
        out->ci[i] = (unsigned char)fields[2];
        out->count = i + 1;
        fcb = !fcb;
        verdict = check_telegram(out, i, selected);
        if (verdict < 0) {
            /* Kept for the diagnosis, out of the reading. */
            out->refused = out->data[i];
            out->refused_ci = out->ci[i];
            out->count = i;
            r = -1;
            break;
        }
        if (verdict == 0) {
            /* The meter missed the toggle: the same telegram again is no new records. */
            free(out->data[i]);
            out->count = i;
            if (++repeated > TELEGRAM_REPEATS_MOST) {
                snprintf(out->why, sizeof out->why,
                         "the meter sent telegram %d %d times: it does not follow the frame-count "
                         "bit",
                         i, repeated + 1);
                r = -1;
                break;
            }
            continue;
        }
        repeated = 0;
        if (!decode_more_records_follow(out->c[i], out->a[i], out->ci[i], edaten)) break;
    }
    InitSchicht2(link, repeat);
    return r;
}

int meter_baud_switch_ci(long long rate) {
    long long r = 300;
    int ci;
    for (ci = CI_BAUD_300; ci <= CI_BAUD_300 + 7; ++ci, r *= 2)
        if (r == rate) return ci;
    return 0;
}

/* What a failed RequestData means here. */
static const char* request_failure(int32_t r) {
    switch (r) {
        case 3:
            return "no reply";
        case 4:
            return "only the echo came back";
        case 5:
            return "no whole frame: a broken line, or another meter answering too";
        default:
            return "the request could not be sent";
    }
}

/* A request at the configured address; checks that the reply comes from want (< 0: any) and,
 * when identity is not NULL, that it carries that identity number. */
static int32_t read_back(int want, const unsigned char* identity, char* why, size_t cap,
                         const char* where) {
    static char edaten[EDATEN_SIZE];
    char fields[4] = "???";
    unsigned char id[IDENTIFICATION_SIZE];
    char got[16], was[16];
    int32_t r = RequestData(edaten, fields);
    if (r != 0) {
        snprintf(why, cap,
                 "the meter acknowledged, but a request %s got %s (RequestData result %d)", where,
                 request_failure(r), (int)r);
        return r;
    }
    if (want >= 0 && (unsigned char)fields[1] != want) {
        snprintf(why, cap, "the reply %s came from address %d", where, (unsigned char)fields[1]);
        return -1;
    }
    if (identity) {
        identification_text(identity, 0, was, sizeof was);
        if (!reply_identification((unsigned char)fields[2], edaten, id)) {
            snprintf(why, cap, "the reply %s carries no identification, the meter's was %s", where,
                     was);
            return -1;
        }
        if (memcmp(id, identity, IDENTITY_SIZE) != 0) {
            identification_text(id, 0, got, sizeof got);
            snprintf(why, cap,
                     "the reply %s came from identification %s, not from the meter asked (%s): it "
                     "kept its address, and another meter has this one",
                     where, got, was);
            return -1;
        }
    }
    return 0;
}

/* Send-user-data expecting E5. */
static int32_t send_acked(uint32_t ci, const char* hex, const char* what, char* why, size_t cap) {
    static char edaten[EDATEN_SIZE];
    SlavePara slave = {0, 0, 0};
    int32_t r;
    memset(edaten, 0, sizeof edaten);
    r = SendData(ci, hex, 0, edaten, &slave, NULL);
    if (r != 0) {
        snprintf(why, cap, "%s: no acknowledgement (SendData result %d)", what, (int)r);
        return r;
    }
    if ((unsigned char)edaten[0] != ACK || edaten[1] != 0) {
        snprintf(why, cap, "%s: the meter answered with data, not E5", what);
        return -1;
    }
    return 0;
}

int32_t meter_set_address(const InitPara* link, const char* repeat, int old_address,
                          int new_address, char* why, size_t cap) {
    InitPara p = *link;
    char data[7];
    char what[64];
    char where[32];
    int32_t r;
    static char edaten[EDATEN_SIZE];
    char fields[4] = "???";
    unsigned char id[IDENTIFICATION_SIZE];
    int identified;
    /* The meter's identity, so that the read-back can tell it from another meter at NEW. */
    p.A_Feld = (uint8_t)old_address;
    InitSchicht2(&p, repeat);
    identified = RequestData(edaten, fields) == 0 &&
                 reply_identification((unsigned char)fields[2], edaten, id);
    p.A_Feld = (uint8_t)new_address;
    InitSchicht2(&p, repeat);
    /* Without one, only a free address makes the read-back the meter's. */
    if (!identified && new_address != old_address && Normalize(0) == 0) {
        snprintf(why, cap,
                 "address %d is in use (a link reset there was answered), and the meter at %d "
                 "carries no identification to tell the two apart",
                 new_address, old_address);
        InitSchicht2(link, repeat);
        return -1;
    }
    p.A_Feld = (uint8_t)old_address;
    InitSchicht2(&p, repeat);
    snprintf(data, sizeof data, "017A%02X", (unsigned)new_address);
    snprintf(what, sizeof what, "the meter at address %d", old_address);
    r = send_acked(CI_DATA_SEND, data, what, why, cap);
    if (r == 0) {
        p.A_Feld = (uint8_t)new_address;
        InitSchicht2(&p, repeat);
        snprintf(where, sizeof where, "at address %d", new_address);
        r = read_back(new_address, identified ? id : NULL, why, cap, where);
    }
    InitSchicht2(link, repeat);
    return r;
}

int32_t meter_set_baud(ComPara* com, const InitPara* link, const char* repeat, const char* program,
                       long long rate, char* why, size_t cap) {
    ComPara next = *com;
    char what[64];
    char where[32];
    int32_t r;
    snprintf(what, sizeof what, "the switch to %lld Bd", rate);
    r = send_acked((uint32_t)meter_baud_switch_ci(rate), "", what, why, cap);
    if (r != 0) return r;
    /* The meter answered at the old rate and listens at the new one from now on. */
    CloseCom(0);
    next.BaudRate = (int32_t)rate;
    r = port_reopen(&next, program);
    if (r != 0) {
        snprintf(why, cap, "the port does not open at %lld Bd (InitCom result %d)", rate, (int)r);
        return r;
    }
    *com = next;
    InitSchicht2(link, repeat);
    snprintf(where, sizeof where, "at %lld Bd", rate);
    return read_back(link->A_Feld < SELECT_ADDRESS ? link->A_Feld : -1, NULL, why, cap, where);
}
