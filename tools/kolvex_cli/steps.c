#define _POSIX_C_SOURCE 200809L

#include "steps.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "decode_cmd.h"
#include "meter_cmd.h"
#include "results.h"
#include "tool_text/text.h"
#include "trace.h"

#define EDATEN_SIZE 1201 /* hex text of a 600-byte reply and its terminator */

static const char* const program = "kolvex-cli";

/* Every result ends the same way: its line or object closed, then the trace of its calls. */
static int32_t finished(const options* o, int32_t r) {
    result_end(o);
    trace_relay();
    return r;
}

/* EDaten of the framed mode holds the hex text of a long frame's data, the single byte E5, or
 * the raw C and A bytes of a short frame; each is shown for what it is. */
static void show_reply(const options* o, const char* edaten, const SlavePara* slave) {
    size_t n = strlen(edaten);
    unsigned char ca[2];
    if (n == 1 && (unsigned char)edaten[0] == 0xE5) {
        result_field_text(o, "reply", "ack E5");
    } else if (n == 2 && slave->CI_Feld == 0 && (unsigned char)edaten[0] == slave->C_Feld &&
               (unsigned char)edaten[1] == slave->A_Feld) {
        ca[0] = slave->C_Feld;
        ca[1] = slave->A_Feld;
        result_field_text(o, "reply", "short frame");
        result_field_hex(o, "C", ca, 1);
        result_field_hex(o, "A", ca + 1, 1);
    } else if (n == 0 || tool_hex_parse(edaten, n, NULL, 0) >= 0) {
        result_field_hex(o, "C", &slave->C_Feld, 1);
        result_field_hex(o, "A", &slave->A_Feld, 1);
        result_field_hex(o, "CI", &slave->CI_Feld, 1);
        result_field_text(o, "data", edaten);
    } else {
        result_field_hex(o, "bytes", (const unsigned char*)edaten, n);
    }
}

/* A meter service's outcome: the failing export's result, or -1 for a failed check. */
static int32_t service_end(const options* o, const char* command, int32_t r, const char* why) {
    if (r != 0) fprintf(stderr, "%s: %s: %s\n", program, command, why);
    result_begin(o, command, r);
    if (r != 0) result_field_text(o, "error", why);
    return r;
}

/* The fields of request --all beside the data: count, what failed, the refused reply. */
static void telegram_fields(const options* o, const telegram_list* t) {
    char count[16];
    snprintf(count, sizeof count, "%d", t->count);
    if (o->json)
        printf(", \"telegrams\": %d", t->count);
    else
        result_field_text(o, "telegrams", count);
    if (t->failed) result_field_text(o, "failed", t->failed);
    if (t->why[0]) result_field_text(o, "error", t->why);
    if (t->refused) {
        result_field_hex(o, "refused_ci", &t->refused_ci, 1);
        result_field_text(o, "refused", t->refused);
    }
}

static int32_t request_all(const options* o) {
    telegram_list t;
    int32_t r = meter_read_all(&o->link, o->repeat, o->max_telegrams, o->selected, &t);
    int i;
    if (t.why[0]) fprintf(stderr, "%s: request: %s\n", program, t.why);
    result_begin(o, "request", r);
    telegram_fields(o, &t);
    if (o->json) {
        printf(", \"data\": [");
        for (i = 0; i < t.count; ++i) {
            printf("%s", i ? ", " : "");
            tool_json_write(stdout, t.data[i], strlen(t.data[i]));
        }
        printf("]");
        decode_print_telegrams(1, t.count, t.c, t.a, t.ci, t.data);
    } else {
        putchar('\n');
        decode_print_telegrams(0, t.count, t.c, t.a, t.ci, t.data);
    }
    telegram_list_free(&t);
    if (!o->json) {
        fflush(stdout);
        trace_relay();
        return r;
    }
    return finished(o, r);
}

static void reply_fields(const options* o, const char fields[3], const char* edaten) {
    result_field_hex(o, "C", (const unsigned char*)fields, 1);
    result_field_hex(o, "A", (const unsigned char*)fields + 1, 1);
    result_field_hex(o, "CI", (const unsigned char*)fields + 2, 1);
    result_field_text(o, "data", edaten);
}

static int32_t run_request(const options* o, char* edaten) {
    char fields[4] = "???";
    char why[256] = "";
    int32_t r;
    if (o->all) return request_all(o);
    r = RequestData(edaten, fields);
    /* Selected by identity: the reply must be that meter's. */
    if (r == 0 && o->selected &&
        meter_check_selected((unsigned char)fields[2], edaten, o->selected, why, sizeof why) != 0) {
        fprintf(stderr, "%s: request: %s\n", program, why);
        result_begin(o, "request", -1);
        reply_fields(o, fields, edaten);
        result_field_text(o, "error", why);
        return finished(o, -1);
    }
    result_begin(o, "request", r);
    if (r == 0) {
        reply_fields(o, fields, edaten);
        if (o->decode && o->json)
            decode_print_user_data(1, (unsigned char)fields[0], (unsigned char)fields[1],
                                   (unsigned char)fields[2], edaten);
    }
    if (o->decode && !o->json && r == 0) {
        result_end(o);
        decode_print_user_data(0, (unsigned char)fields[0], (unsigned char)fields[1],
                               (unsigned char)fields[2], edaten);
        trace_relay();
        return r;
    }
    return finished(o, r);
}

static int32_t run_zvei(const options* o, const step* s, char* edaten) {
    char request[ZVEI_MAX + 3];
    SlavePara slave = {0, 0, 0};
    int n = snprintf(request, sizeof request, "%s\r\n", s->text);
    int32_t r = SendData(0, request, (uint32_t)n, edaten, &slave, NULL);
    result_begin(o, "zvei", r);
    if (o->json) {
        result_field_text(o, "text", edaten);
        if (o->decode) decode_print_read_out(1, edaten, strlen(edaten));
    } else {
        putchar('\n');
        tool_cp1252_write_utf8(stdout, edaten, strlen(edaten), isatty(STDOUT_FILENO));
        if (o->decode) {
            putchar('\n');
            decode_print_read_out(0, edaten, strlen(edaten));
        }
    }
    return finished(o, r);
}

static int32_t run_spy(const options* o) {
    static unsigned char frame[601];
    int32_t r = Get_Spy(frame, 0);
    result_begin(o, "spy", r > 0 && r <= 600 ? 0 : r);
    if (r > 0 && r <= 600) {
        result_field_hex(o, "bytes", frame, (size_t)r);
        r = 0;
    }
    return finished(o, r);
}

/* set-address and set-baud: a meter service checked by reading back. */
static int32_t run_service(options* o, const step* s) {
    char why[512] = "";
    int32_t r;
    if (s->command->kind == CMD_SET_ADDRESS) {
        r = meter_set_address(&o->link, o->repeat, (int)s->ci, (int)s->value, why, sizeof why);
        service_end(o, "set-address", r, why);
        if (r == 0) result_field_text(o, "address", s->text);
    } else {
        r = meter_set_baud(&o->com, &o->link, o->repeat, program, s->ci, why, sizeof why);
        service_end(o, "set-baud", r, why);
        if (r == 0) result_field_text(o, "baud", s->text);
    }
    return finished(o, r);
}

int32_t run_step(options* o, const step* s) {
    static char edaten[ZVEI_MAX + EDATEN_SIZE];
    SlavePara slave = {0, 0, 0};
    int32_t r;
    memset(edaten, 0, sizeof edaten);
    switch (s->command->kind) {
        case CMD_NORMALIZE:
            r = Normalize(0);
            result_begin(o, "normalize", r);
            return finished(o, r);
        case CMD_REQUEST:
            return run_request(o, edaten);
        case CMD_SEND:
            r = SendData((uint32_t)s->ci, s->text, 0, edaten, &slave, NULL);
            result_begin(o, "send", r);
            show_reply(o, edaten, &slave);
            return finished(o, r);
        case CMD_ZVEI:
            return run_zvei(o, s, edaten);
        case CMD_SPY:
            return run_spy(o);
        case CMD_SET_ADDRESS:
        case CMD_SET_BAUD:
            return run_service(o, s);
        case CMD_DECODE: /* runs on its own, before any port is opened */
            break;
    }
    return finished(o, 0);
}
