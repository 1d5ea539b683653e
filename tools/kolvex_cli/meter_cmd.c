#define _POSIX_C_SOURCE 200809L

#include "meter_cmd.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "decode_cmd.h"

#define EDATEN_SIZE 1201
#define SELECT_ADDRESS 253
#define CI_DATA_SEND 0x51
#define CI_BAUD_300 0xB8
#define MODE_FCB_AUTO 0x40
#define MODE_FCB_SET 0x80
#define ACK 0xE5

void telegram_list_free(telegram_list* t) {
    int i;
    for (i = 0; i < t->count; ++i) free(t->data[i]);
    t->count = 0;
}

static char* copy_text(const char* s) {
    char* out = malloc(strlen(s) + 1);
    if (out) strcpy(out, s);
    return out;
}

int32_t meter_read_all(const InitPara* link, const char* repeat, telegram_list* out) {
    static char edaten[EDATEN_SIZE];
    InitPara p = *link;
    int fcb = 1;
    int32_t r = 0;
    out->count = 0;
    out->failed = NULL;
    /* After a reset the meter starts again at its first telegram. */
    if (link->A_Feld != SELECT_ADDRESS && (r = Normalize(0)) != 0) {
        out->failed = "Normalize";
        return r;
    }
    while (out->count < TELEGRAMS_MAX) {
        char fields[4] = "???";
        int i = out->count;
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
        if (!decode_more_records_follow(out->c[i], out->a[i], out->ci[i], edaten)) break;
        fcb = !fcb;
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

/* A request at the configured address; checks that the reply comes from want (< 0: any). */
static int32_t read_back(int want, char* why, size_t cap, const char* where) {
    static char edaten[EDATEN_SIZE];
    char fields[4] = "???";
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
    p.A_Feld = (uint8_t)old_address;
    InitSchicht2(&p, repeat);
    snprintf(data, sizeof data, "017A%02X", (unsigned)new_address);
    snprintf(what, sizeof what, "the meter at address %d", old_address);
    r = send_acked(CI_DATA_SEND, data, what, why, cap);
    if (r == 0) {
        p.A_Feld = (uint8_t)new_address;
        InitSchicht2(&p, repeat);
        snprintf(where, sizeof where, "at address %d", new_address);
        r = read_back(new_address, why, cap, where);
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
    r = InitCom(&next, program);
    if (r != 0) {
        snprintf(why, cap, "the port does not open at %lld Bd (InitCom result %d)", rate, (int)r);
        return r;
    }
    *com = next;
    InitSchicht2(link, repeat);
    snprintf(where, sizeof where, "at %lld Bd", rate);
    return read_back(link->A_Feld < SELECT_ADDRESS ? link->A_Feld : -1, why, cap, where);
}
