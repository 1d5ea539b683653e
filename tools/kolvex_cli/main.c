/* kolvex-cli: a command-line host for the link library, written in plain C as hosts are.
 * Checks every option and command first, then opens the port, sets the link options and runs
 * the exchanges in order. */

#define _POSIX_C_SOURCE 200809L

#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "Kolvex.h"
#include "cli_text.h"
#include "decode_cmd.h"
#include "meter_cmd.h"
#include "port_open.h"
#include "scan_cmd.h"

#ifndef VELMOR_VERSION
#define VELMOR_VERSION "unknown"
#endif

#define USAGE_STATUS 2
#define MAX_STEPS 256
#define EDATEN_SIZE 1201 /* hex text of a 600-byte reply and its terminator */
#define ZVEI_MAX 1024

static const char* const program = "kolvex-cli";

typedef enum {
    CMD_NORMALIZE,
    CMD_REQUEST,
    CMD_SEND,
    CMD_ZVEI,
    CMD_SPY,
    CMD_SET_ADDRESS,
    CMD_SET_BAUD,
    CMD_DECODE
} command_kind;

/* The commands: name, number of arguments, synopsis, help. */
static const struct command_info {
    const char* name;
    command_kind kind;
    int args;
    const char* synopsis;
    const char* help;
} commands[] = {
    {"normalize", CMD_NORMALIZE, 0, "normalize", "reset the slave's link (expects E5)"},
    {"request", CMD_REQUEST, 0, "request", "request user data; prints C, A, CI and the data"},
    {"send", CMD_SEND, 2, "send CI HEX", "send user data: CI field 0..255, data as hex digits"},
    {"zvei", CMD_ZVEI, 1, "zvei TEXT", "ZVEI exchange of TEXT and CR LF (\"/?!\" signs on)"},
    {"spy", CMD_SPY, 0, "spy", "capture the next frame on the line"},
    {"set-address", CMD_SET_ADDRESS, 2, "set-address OLD NEW",
     "give the meter at OLD primary address NEW; read back"},
    {"set-baud", CMD_SET_BAUD, 1, "set-baud RATE",
     "switch meter (--address) and port to RATE Bd; read back"},
    {"decode", CMD_DECODE, 1, "decode FILE...",
     "decode M-Bus frames (hex text) or read-outs; - stdin; no port"},
    {"scan", CMD_DECODE, 0, "scan", "find meters at primary addresses --from..--to (alone)"},
    {"scan-secondary", CMD_DECODE, 0, "scan-secondary",
     "find meters by secondary identity, wildcard search from --mask (alone)"},
};

typedef struct {
    const struct command_info* command;
    long long ci;    /* send: CI; set-address: OLD; set-baud: RATE */
    long long value; /* set-address: NEW */
    const char* text;
} step;

typedef struct {
    ComPara com;
    InitPara link;
    char repeat[2];
    const char* port; /* as given */
    int trace;
    int json;
    int decode; /* readings of what request and zvei read */
    int all;    /* request reads every telegram */
    int max_telegrams;
    const char* selected; /* --secondary: the select data the replies must match, else NULL */
} options;

static void usage(FILE* out) {
    size_t i;
    fprintf(out,
            "Usage: kolvex-cli [OPTIONS] COMMAND [ARG...] [COMMAND ...]\n"
            "Runs exchanges of the IEC serial link library (libKolvex.so) on one port.\n"
            "\n"
            "Options:\n"
            "  -p, --port PORT       port number (the device in COMn, else /dev/ttyS(n-1)), a\n"
            "                        device path such as /dev/ttyUSB0, or a serial device\n"
            "                        server's rfc2217://host:port or tcp://host:port (default 1)\n"
            "  -b, --baud RATE       bits per second (default 2400)\n"
            "      --data-bits N     5 to 8 (default 8)\n"
            "      --parity P        n, o, e, m or s (default e)\n"
            "      --stop-bits S     1, 1.5 or 2 (default 1)\n"
            "  -a, --address A       slave address 0..255; 254 any, 255 send only (default 254)\n"
            "  -m, --mode M          link option byte 0..255, decimal or 0x..: bit 1 IEC order,\n"
            "                        bit 2 ZVEI, bit 3 transparent, bit 5 trace (default 0x22)\n"
            "  -t, --timeout MS      InitPara.Timeout 0..2147483647: 0 sends without awaiting\n"
            "                        replies; any other value awaits them, each read waiting\n"
            "                        the library's fixed 1100 ms whatever the value (default\n"
            "                        1000)\n"
            "  -r, --repeat N        repetitions after a failed exchange, 0..9 (default 2)\n"
            "      --trace           show the library's trace on standard error (UTF-8);\n"
            "                        else it goes where KOLVEX_DEBUG_OUTPUT says\n"
            "                        (a file or \"stderr\"), and nowhere when that is unset\n"
            "      --raw-trace       the same in the library's own bytes (Windows-1252)\n"
            "      --json            print one JSON document for scripts (decode: one a telegram)\n"
            "      --decode          show what request and zvei read decoded: M-Bus records,\n"
            "                        read-out lines (JSON: a field \"decoded\")\n"
            "      --all             request: every telegram of a meter that sends several\n"
            "                        (link reset, then the frame-count bit toggled through Mode\n"
            "                        bit 7 until no more records follow), decoded as one reading\n"
            "      --max-telegrams N\n"
            "                        request --all: at most N telegrams (1..1000, default 64);\n"
            "                        a meter that has more fails the read\n"
            "      --from A, --to B  scan: primary addresses 0..250 (default 0 to 250)\n"
            "      --reply-timeout MS\n"
            "                        scans: wait for each reply byte (default the M-Bus answer\n"
            "                        window, 330 bit times + 50 ms, plus 10 ms; 187+10 at 2400)\n"
            "                        and each reply ends within it and a longest frame's line\n"
            "                        time\n"
            "      --mask DIGITS     scan-secondary: 8 identity digits, F any (default FFFFFFFF)\n"
            "      --secondary ID    select the meter with this 8-digit identity first (send\n"
            "                        with CI 52 at 253) and address the commands to 253; a\n"
            "                        reply of another identification fails the request\n"
            "  -h, --help            this text\n"
            "  -V, --version         the version\n"
            "\n"
            "Commands (run in order):\n");
    for (i = 0; i < sizeof commands / sizeof commands[0]; ++i)
        fprintf(out, "  %-20s %s\n", commands[i].synopsis, commands[i].help);
    fprintf(out,
            "\nExit status: 0 when every command returned 0, 1 when one failed or the port could\n"
            "not be opened, 2 for a usage error; decode gives 1 when a file could not be read,\n"
            "holds no telegram or decoded with errors; scan-secondary 1 when the bus answers\n"
            "every selection.\n"
            "Example: kolvex-cli --port /dev/ttyUSB0 --address 1 normalize request\n");
}

/* --json asked for: known before the options are parsed, so that a usage error is a document
 * too. */
static int json_wanted;

static void json_error(const char* kind, const char* message) {
    printf("{\n  \"tool\": \"kolvex-cli\", \"version\": \"%s\", \"ok\": false,\n", VELMOR_VERSION);
    printf("  \"error\": {\"kind\": \"%s\", \"message\": ", kind);
    cli_write_json_string(stdout, message, strlen(message));
    printf("}\n}\n");
}

static int usage_error(const char* what, const char* detail) {
    char message[1024];
    snprintf(message, sizeof message, "%s%s", what, detail ? detail : "");
    fprintf(stderr, "%s: %s (see %s --help)\n", program, message, program);
    if (json_wanted) json_error("usage", message);
    return USAGE_STATUS;
}

static int bad_value(const char* option, const char* value, const char* expected) {
    char message[1024];
    snprintf(message, sizeof message, "%s: expected %s, got \"%s\"", option, expected, value);
    fprintf(stderr, "%s: %s (see %s --help)\n", program, message, program);
    if (json_wanted) json_error("usage", message);
    return USAGE_STATUS;
}

/* A device path or a serial device server's address opens by its name (ComPort 0); a number
 * is the port number. */
static int port_number_for(const char* port, int32_t* out) {
    long long n;
    if (cli_names_device(port)) {
        *out = 0;
        return 0;
    }
    if (cli_parse_integer(port, 1, INT32_MAX, &n) != 0) return -1;
    *out = (int32_t)n;
    return 0;
}

/* The device of port n, as the library finds it. */
static void device_of_port(int32_t port, char* out, size_t size) {
    char name[32];
    const char* path;
    snprintf(name, sizeof name, "COM%d", (int)port);
    path = getenv(name);
    if (path && *path)
        snprintf(out, size, "%s", path);
    else
        snprintf(out, size, "/dev/ttyS%d", (int)port - 1);
}

/* The trace relay: the library appends its debug output to a private file; after each call the
 * new part goes to standard error, as UTF-8 with LF line ends unless the raw bytes are asked for.
 */
static int trace_raw;
static char trace_path[64];
static long trace_offset;

static void trace_remove(void) {
    if (trace_path[0]) unlink(trace_path);
}

static int trace_start(void) {
    const char* dir = "/tmp";
    int fd;
    snprintf(trace_path, sizeof trace_path, "%s/kolvex-cli-trace-XXXXXX", dir);
    fd = mkstemp(trace_path);
    if (fd < 0) {
        trace_path[0] = '\0';
        return -1;
    }
    close(fd);
    atexit(trace_remove);
    return setenv("KOLVEX_DEBUG_OUTPUT", trace_path, 1);
}

static void trace_relay(void) {
    FILE* in;
    char buf[4096];
    size_t n;
    if (!trace_path[0]) return;
    in = fopen(trace_path, "rb");
    if (!in) return;
    if (fseek(in, trace_offset, SEEK_SET) == 0) {
        while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
            if (trace_raw)
                fwrite(buf, 1, n, stderr);
            else
                cli_write_utf8(stderr, buf, n, 1);
            trace_offset += (long)n;
        }
    }
    fclose(in);
    fflush(stderr);
}

/* Output: aligned lines, or one JSON document whose results are written as they come. */
static int json_results;

static void result_begin(const options* o, const char* command, int32_t r) {
    if (o->json) {
        printf("%s\n    {\"command\": \"%s\", \"result\": %d", json_results++ ? "," : "", command,
               (int)r);
    } else {
        printf("%-10s %d", command, (int)r);
    }
}

static void result_field_hex(const options* o, const char* name, const unsigned char* bytes,
                             size_t n) {
    if (o->json) {
        printf(", \"%s\": \"", name);
        cli_write_hex(stdout, bytes, n);
        putchar('"');
    } else {
        printf("  %s=", name);
        cli_write_hex(stdout, bytes, n);
    }
}

static void result_field_text(const options* o, const char* name, const char* text) {
    if (o->json) {
        printf(", \"%s\": ", name);
        cli_write_json_string(stdout, text, strlen(text));
    } else {
        printf("  %s=%s", name, text);
    }
}

static void result_end(const options* o) {
    putchar(o->json ? '}' : '\n');
    fflush(stdout);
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
    } else if (n == 0 || cli_is_hex_bytes(edaten)) {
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

static int32_t request_all(const options* o) {
    telegram_list t;
    char count[16];
    int32_t r = meter_read_all(&o->link, o->repeat, o->max_telegrams, o->selected, &t);
    int i;
    if (t.why[0]) fprintf(stderr, "%s: request: %s\n", program, t.why);
    result_begin(o, "request", r);
    snprintf(count, sizeof count, "%d", t.count);
    if (o->json) {
        printf(", \"telegrams\": %d", t.count);
        if (t.failed) result_field_text(o, "failed", t.failed);
        if (t.why[0]) result_field_text(o, "error", t.why);
        if (t.refused) {
            result_field_hex(o, "refused_ci", &t.refused_ci, 1);
            result_field_text(o, "refused", t.refused);
        }
        printf(", \"data\": [");
        for (i = 0; i < t.count; ++i) {
            printf("%s", i ? ", " : "");
            cli_write_json_string(stdout, t.data[i], strlen(t.data[i]));
        }
        printf("]");
        decode_print_telegrams(1, t.count, t.c, t.a, t.ci, t.data);
    } else {
        result_field_text(o, "telegrams", count);
        if (t.failed) result_field_text(o, "failed", t.failed);
        if (t.why[0]) result_field_text(o, "error", t.why);
        if (t.refused) {
            result_field_hex(o, "refused_ci", &t.refused_ci, 1);
            result_field_text(o, "refused", t.refused);
        }
        putchar('\n');
        decode_print_telegrams(0, t.count, t.c, t.a, t.ci, t.data);
    }
    telegram_list_free(&t);
    if (!o->json) {
        fflush(stdout);
        trace_relay();
        return r;
    }
    result_end(o);
    trace_relay();
    return r;
}

static int32_t run_step(options* o, const step* s) {
    static char edaten[ZVEI_MAX + EDATEN_SIZE];
    int32_t r = 0;
    memset(edaten, 0, sizeof edaten);
    switch (s->command->kind) {
        case CMD_NORMALIZE:
            r = Normalize(0);
            result_begin(o, "normalize", r);
            break;
        case CMD_REQUEST: {
            char fields[4] = "???";
            if (o->all) return request_all(o);
            char why[256] = "";
            r = RequestData(edaten, fields);
            /* Selected by identity: the reply must be that meter's. */
            if (r == 0 && o->selected &&
                meter_check_selected((unsigned char)fields[2], edaten, o->selected, why,
                                     sizeof why) != 0) {
                fprintf(stderr, "%s: request: %s\n", program, why);
                result_begin(o, "request", -1);
                result_field_hex(o, "C", (const unsigned char*)fields, 1);
                result_field_hex(o, "A", (const unsigned char*)fields + 1, 1);
                result_field_hex(o, "CI", (const unsigned char*)fields + 2, 1);
                result_field_text(o, "data", edaten);
                result_field_text(o, "error", why);
                r = -1;
                break;
            }
            result_begin(o, "request", r);
            if (r == 0) {
                result_field_hex(o, "C", (const unsigned char*)fields, 1);
                result_field_hex(o, "A", (const unsigned char*)fields + 1, 1);
                result_field_hex(o, "CI", (const unsigned char*)fields + 2, 1);
                result_field_text(o, "data", edaten);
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
            break;
        }
        case CMD_SEND: {
            SlavePara slave = {0, 0, 0};
            r = SendData((uint32_t)s->ci, s->text, 0, edaten, &slave, NULL);
            result_begin(o, "send", r);
            show_reply(o, edaten, &slave);
            break;
        }
        case CMD_ZVEI: {
            char request[ZVEI_MAX + 3];
            SlavePara slave = {0, 0, 0};
            int n = snprintf(request, sizeof request, "%s\r\n", s->text);
            r = SendData(0, request, (uint32_t)n, edaten, &slave, NULL);
            result_begin(o, "zvei", r);
            if (o->json) {
                result_field_text(o, "text", edaten);
                if (o->decode) decode_print_read_out(1, edaten, strlen(edaten));
            } else {
                putchar('\n');
                cli_write_utf8(stdout, edaten, strlen(edaten), isatty(STDOUT_FILENO));
                if (o->decode) {
                    putchar('\n');
                    decode_print_read_out(0, edaten, strlen(edaten));
                }
            }
            break;
        }
        case CMD_SPY: {
            static unsigned char frame[601];
            r = Get_Spy(frame, 0);
            result_begin(o, "spy", r > 0 && r <= 600 ? 0 : r);
            if (r > 0 && r <= 600) {
                result_field_hex(o, "bytes", frame, (size_t)r);
                r = 0;
            }
            break;
        }
        case CMD_SET_ADDRESS: {
            char why[512] = "";
            r = meter_set_address(&o->link, o->repeat, (int)s->ci, (int)s->value, why, sizeof why);
            service_end(o, "set-address", r, why);
            if (r == 0) result_field_text(o, "address", s->text);
            break;
        }
        case CMD_SET_BAUD: {
            char why[512] = "";
            r = meter_set_baud(&o->com, &o->link, o->repeat, program, s->ci, why, sizeof why);
            service_end(o, "set-baud", r, why);
            if (r == 0) result_field_text(o, "baud", s->text);
            break;
        }
        case CMD_DECODE: /* runs on its own, before any port is opened */
            break;
    }
    result_end(o);
    trace_relay();
    return r;
}

/* What an InitCom result means, from Kolvex.h. */
static const char* init_com_reason(int32_t r) {
    switch (r) {
        case 1:
            return "the device could not be opened";
        case 2:
            return "the line settings were refused";
        case 4:
            return "the device did not take the line settings";
        default:
            return "unexpected result";
    }
}

int main(int argc, char** argv) {
    static const struct option long_options[] = {{"port", required_argument, NULL, 'p'},
                                                 {"baud", required_argument, NULL, 'b'},
                                                 {"data-bits", required_argument, NULL, 'D'},
                                                 {"parity", required_argument, NULL, 'P'},
                                                 {"stop-bits", required_argument, NULL, 'S'},
                                                 {"address", required_argument, NULL, 'a'},
                                                 {"mode", required_argument, NULL, 'm'},
                                                 {"timeout", required_argument, NULL, 't'},
                                                 {"repeat", required_argument, NULL, 'r'},
                                                 {"trace", no_argument, NULL, 'T'},
                                                 {"raw-trace", no_argument, NULL, 'R'},
                                                 {"json", no_argument, NULL, 'J'},
                                                 {"decode", no_argument, NULL, 'X'},
                                                 {"help", no_argument, NULL, 'h'},
                                                 {"version", no_argument, NULL, 'V'},
                                                 {"from", required_argument, NULL, 'F'},
                                                 {"to", required_argument, NULL, 'U'},
                                                 {"reply-timeout", required_argument, NULL, 'W'},
                                                 {"mask", required_argument, NULL, 'K'},
                                                 {"secondary", required_argument, NULL, 'Y'},
                                                 {"all", no_argument, NULL, 'L'},
                                                 {"max-telegrams", required_argument, NULL, 'G'},
                                                 {NULL, 0, NULL, 0}};
    scan_options scan = {{0}, {0}, "0", NULL, 0, 250, 0, "FFFFFFFF", 0};
    int repeat_given = 0;
    const char* secondary = NULL;
    char select_data[17];
    options o = {{1, 2400, 8, 2, 0},
                 {254, 0x22, 1000},
                 "2",
                 "1",
                 0,
                 0,
                 0,
                 0,
                 TELEGRAMS_DEFAULT,
                 NULL}; /* 2400 8E1 */
    step steps[MAX_STEPS];
    int nsteps = 0, failures = 0, c, i;
    long long v;
    int32_t r;
    const char* env;

    for (i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i)
        if (!strcmp(argv[i], "--json")) json_wanted = 1;
    opterr = 0;
    while ((c = getopt_long(argc, argv, ":p:b:a:m:t:r:hV", long_options, NULL)) != -1) {
        switch (c) {
            case 'p':
                if (!cli_names_device(optarg) && cli_parse_integer(optarg, 1, INT32_MAX, &v) != 0)
                    return bad_value("--port", optarg,
                                     "a port number from 1, a device path such as /dev/ttyUSB0 "
                                     "or rfc2217://host:port");
                o.port = optarg;
                break;
            case 'b':
                if (cli_parse_integer(optarg, 1, INT32_MAX, &v) != 0)
                    return bad_value("--baud", optarg, "a rate from 1 to 2147483647");
                o.com.BaudRate = (int32_t)v;
                break;
            case 'D':
                if (cli_parse_integer(optarg, 5, 8, &v) != 0)
                    return bad_value("--data-bits", optarg, "5, 6, 7 or 8");
                o.com.ByteSize = (int32_t)v;
                break;
            case 'P': {
                static const char* const parities = "noems";
                const char* at = strlen(optarg) == 1 ? strchr(parities, optarg[0]) : NULL;
                if (!at || !*at) return bad_value("--parity", optarg, "n, o, e, m or s");
                o.com.Parity = (int32_t)(at - parities);
                break;
            }
            case 'S':
                if (!strcmp(optarg, "1"))
                    o.com.StopBits = 0;
                else if (!strcmp(optarg, "1.5"))
                    o.com.StopBits = 1;
                else if (!strcmp(optarg, "2"))
                    o.com.StopBits = 2;
                else
                    return bad_value("--stop-bits", optarg, "1, 1.5 or 2");
                break;
            case 'a':
                if (cli_parse_integer(optarg, 0, 255, &v) != 0)
                    return bad_value("--address", optarg, "a whole number from 0 to 255");
                o.link.A_Feld = (uint8_t)v;
                break;
            case 'm':
                if (cli_parse_integer(optarg, 0, 255, &v) != 0)
                    return bad_value("--mode", optarg,
                                     "a whole number from 0 to 255 (or 0x00..0xFF)");
                o.link.Mode = (uint8_t)v;
                break;
            case 't':
                if (cli_parse_integer(optarg, 0, INT32_MAX, &v) != 0)
                    return bad_value("--timeout", optarg, "milliseconds from 0 to 2147483647");
                o.link.Timeout = (int32_t)v;
                break;
            case 'r':
                if (strlen(optarg) != 1 || optarg[0] < '0' || optarg[0] > '9')
                    return bad_value("--repeat", optarg, "a digit from 0 to 9");
                o.repeat[0] = optarg[0];
                repeat_given = 1;
                break;
            case 'F':
            case 'U':
                if (cli_parse_integer(optarg, 0, 250, &v) != 0)
                    return bad_value(c == 'F' ? "--from" : "--to", optarg,
                                     "a primary address from 0 to 250");
                *(c == 'F' ? &scan.from : &scan.to) = (int)v;
                break;
            case 'W':
                if (cli_parse_integer(optarg, 1, 600000, &v) != 0)
                    return bad_value("--reply-timeout", optarg, "milliseconds from 1 to 600000");
                scan.reply_timeout_ms = (int)v;
                break;
            case 'Y': {
                size_t k;
                int ok = strlen(optarg) == 8;
                for (k = 0; ok && k < 8; ++k) ok = optarg[k] >= '0' && optarg[k] <= '9';
                if (!ok) return bad_value("--secondary", optarg, "8 decimal digits");
                secondary = optarg;
                break;
            }
            case 'K': {
                size_t k;
                int ok = strlen(optarg) == 8;
                for (k = 0; ok && k < 8; ++k)
                    ok = (optarg[k] >= '0' && optarg[k] <= '9') || optarg[k] == 'F' ||
                         optarg[k] == 'f';
                if (!ok) return bad_value("--mask", optarg, "8 characters, digits or F");
                scan.mask = optarg;
                break;
            }
            case 'T':
                o.trace = 1;
                break;
            case 'R':
                o.trace = 1;
                trace_raw = 1;
                break;
            case 'J':
                o.json = 1;
                break;
            case 'X':
                o.decode = 1;
                break;
            case 'L':
                o.all = 1;
                break;
            case 'G':
                if (cli_parse_integer(optarg, 1, TELEGRAMS_MOST, &v) != 0)
                    return bad_value("--max-telegrams", optarg,
                                     "a number of telegrams from 1 to 1000");
                o.max_telegrams = (int)v;
                break;
            case 'h':
                usage(stdout);
                return 0;
            case 'V':
                printf("%s %s (link library version %d)\n", program, VELMOR_VERSION,
                       (int)GetDLLVersion());
                return 0;
            case ':':
                return usage_error(argv[optind - 1], " needs a value");
            default:
                return usage_error("unknown option ", argv[optind - 1]);
        }
    }

    /* decode works on files alone: no port, no other command. */
    if (optind < argc && !strcmp(argv[optind], "decode")) {
        if (optind + 1 >= argc) return usage_error("decode FILE...", ": missing argument");
        return decode_files(o.json, argv + optind + 1, argc - optind - 1);
    }

    if (optind < argc &&
        (!strcmp(argv[optind], "scan") || !strcmp(argv[optind], "scan-secondary"))) {
        static char mask[9];
        size_t k;
        if (optind + 1 < argc) return usage_error(argv[optind], " comes alone");
        if (scan.from > scan.to) return usage_error("--from is above --to", NULL);
        if (port_number_for(o.port, &o.com.ComPort) != 0)
            return bad_value("--port", o.port, "a port number or a device path");
        if (!getenv("KOLVEX_DEBUG_OUTPUT")) setenv("KOLVEX_DEBUG_OUTPUT", "none", 1);
        for (k = 0; k < 8; ++k) mask[k] = (char)(scan.mask[k] == 'f' ? 'F' : scan.mask[k]);
        scan.mask = mask;
        scan.com = o.com;
        scan.link = o.link;
        /* One attempt an address unless asked: a silent address then costs one window. */
        if (repeat_given) scan.repeat = o.repeat;
        scan.port = o.port;
        scan.json = o.json;
        if (scan.reply_timeout_ms == 0)
            scan.reply_timeout_ms = scan_default_reply_timeout(o.com.BaudRate);
        return !strcmp(argv[optind], "scan") ? scan_primary(&scan) : scan_secondary(&scan);
    }

    for (i = optind; i < argc; ++i) {
        size_t k;
        const struct command_info* info = NULL;
        step* s;
        for (k = 0; k < sizeof commands / sizeof commands[0]; ++k)
            if (!strcmp(argv[i], commands[k].name)) info = &commands[k];
        if (!info) return usage_error("unknown command ", argv[i]);
        if (info->kind == CMD_DECODE)
            return usage_error(info->name, " comes alone, as the first command");
        if (i + info->args >= argc) return usage_error(info->synopsis, ": missing argument");
        if (nsteps == MAX_STEPS) return usage_error("too many commands", NULL);
        s = &steps[nsteps++];
        s->command = info;
        s->ci = 0;
        s->value = 0;
        s->text = NULL;
        if (info->kind == CMD_SEND) {
            if (cli_parse_integer(argv[i + 1], 0, 255, &s->ci) != 0)
                return bad_value("send CI", argv[i + 1], "a whole number from 0 to 255 (or 0x..)");
            if (!cli_is_hex_bytes(argv[i + 2]) || strlen(argv[i + 2]) > 2 * 252)
                return bad_value("send HEX", argv[i + 2], "up to 252 bytes as hex digits");
            s->text = argv[i + 2];
        } else if (info->kind == CMD_SET_ADDRESS) {
            if (cli_parse_integer(argv[i + 1], 0, 250, &s->ci) != 0)
                return bad_value("set-address OLD", argv[i + 1], "a primary address from 0 to 250");
            if (cli_parse_integer(argv[i + 2], 0, 250, &s->value) != 0)
                return bad_value("set-address NEW", argv[i + 2], "a primary address from 0 to 250");
            s->text = argv[i + 2];
        } else if (info->kind == CMD_SET_BAUD) {
            if (cli_parse_integer(argv[i + 1], 1, INT32_MAX, &s->ci) != 0 ||
                !meter_baud_switch_ci(s->ci))
                return bad_value("set-baud RATE", argv[i + 1],
                                 "300, 600, 1200, 2400, 4800, 9600, 19200 or 38400");
            s->text = argv[i + 1];
        } else if (info->kind == CMD_ZVEI) {
            if (strlen(argv[i + 1]) > ZVEI_MAX - 2)
                return bad_value("zvei TEXT", "...", "at most 1022 characters");
            s->text = argv[i + 1];
        }
        i += info->args;
    }
    if (nsteps == 0) return usage_error("no command given", NULL);
    if (o.all) {
        int requests = 0;
        for (i = 0; i < nsteps; ++i) requests += steps[i].command->kind == CMD_REQUEST;
        if (!requests) return usage_error("--all applies to request", NULL);
    }
    if (secondary) {
        /* The select goes first, and everything after it to the selected meter at 253. */
        size_t k;
        if (nsteps == MAX_STEPS) return usage_error("too many commands", NULL);
        memmove(steps + 1, steps, (size_t)nsteps * sizeof steps[0]);
        ++nsteps;
        for (k = 0; k < 4; ++k) {
            select_data[2 * k] = secondary[6 - 2 * k];
            select_data[2 * k + 1] = secondary[7 - 2 * k];
        }
        memcpy(select_data + 8, "FFFFFFFF", 9);
        o.selected = select_data;
        for (k = 0; k < sizeof commands / sizeof commands[0]; ++k)
            if (commands[k].kind == CMD_SEND) steps[0].command = &commands[k];
        steps[0].ci = 0x52;
        steps[0].text = select_data;
        o.link.A_Feld = 253;
    }
    if (port_number_for(o.port, &o.com.ComPort) != 0)
        return bad_value("--port", o.port, "a port number or a device path");

    /* The trace comes to standard error when asked, and is converted there on a terminal. Not
     * asked for and sent nowhere else, it is discarded: the library would otherwise fill the
     * system log with its parameter blocks on every run. */
    env = getenv("KOLVEX_DEBUG_OUTPUT");
    if (o.trace || (env && !strcmp(env, "stderr") && isatty(STDERR_FILENO))) {
        if (trace_start() != 0) fprintf(stderr, "%s: cannot show the trace\n", program);
    } else if (!env || !*env) {
        setenv("KOLVEX_DEBUG_OUTPUT", "none", 1);
    }

    if (o.json)
        printf("{\n  \"tool\": \"kolvex-cli\", \"version\": \"%s\", \"port\": ", VELMOR_VERSION);
    if (o.json) cli_write_json_string(stdout, o.port, strlen(o.port));
    r = cli_open_port(o.port, &o.com, program);
    trace_relay();
    if (r != 0) {
        char device[512];
        char why[512];
        char message[1200];
        /* The library's own account names the device and the system's reason. */
        if (Kolvex_LastErrorText(why, sizeof why) > 0) {
            snprintf(message, sizeof message, "%s (InitCom result %d)", why, (int)r);
        } else {
            if (cli_names_device(o.port))
                snprintf(device, sizeof device, "%s", o.port);
            else
                device_of_port(o.com.ComPort, device, sizeof device);
            snprintf(message, sizeof message, "%s: cannot open port %d: %s (InitCom result %d)",
                     device, (int)o.com.ComPort, init_com_reason(r), (int)r);
        }
        fprintf(stderr, "%s: %s\n", program, message);
        if (o.json) {
            printf(
                ", \"ok\": false,\n  \"error\": {\"kind\": \"port\", \"result\": %d, \"message\": ",
                (int)r);
            cli_write_json_string(stdout, message, strlen(message));
            printf("}\n}\n");
        }
        return 1;
    }
    r = InitSchicht2(&o.link, o.repeat);
    trace_relay();
    if (r != 0) fprintf(stderr, "%s: InitSchicht2 returned %d\n", program, (int)r);

    if (o.json) printf(",\n  \"results\": [");
    for (i = 0; i < nsteps; ++i) {
        if (run_step(&o, &steps[i]) != 0) {
            ++failures;
            /* Without the selection the rest would go to whichever meter is still selected. */
            if (secondary && i == 0) break;
        }
    }
    CloseCom(0);
    trace_relay();
    if (o.json) printf("\n  ],\n  \"ok\": %s\n}\n", failures ? "false" : "true");
    return failures ? 1 : 0;
}
