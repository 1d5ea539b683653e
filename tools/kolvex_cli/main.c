/* kolvex-cli: a command-line host for the link library, written in plain C as hosts are.
 * Opens a port, sets the link options and runs exchanges given on the command line. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Kolvex.h"

static void usage(FILE* out) {
    fprintf(out,
            "usage: kolvex-cli [--port N] [--baud B] [--address A] [--mode M] [--repeat R]\n"
            "                  COMMAND [ARG...] [COMMAND ...]\n"
            "\n"
            "Port N is the device in the environment variable COMn, else /dev/ttyS(N-1).\n"
            "--mode is the link option byte (decimal or 0x..): bit 1 IEC order, bit 2 ZVEI,\n"
            "bit 3 transparent, bit 5 trace (default 0x22). The trace goes to the file named by\n"
            "KOLVEX_DEBUG_OUTPUT, \"stderr\", or the system log.\n"
            "Commands (the exit status is 0 when every command returned 0):\n"
            "  normalize              reset the slave's link (expects E5)\n"
            "  request                request user data; prints C, A, CI and the data as hex\n"
            "  send CI HEX            send user data (CI field, data as hex text)\n"
            "  zvei TEXT              ZVEI exchange of TEXT followed by CR LF (\"/?!\" signs on)\n"
            "  spy                    capture the next frame on the line\n");
}

static long number(const char* text) { return strtol(text, NULL, 0); }

int main(int argc, char** argv) {
    ComPara com = {1, 2400, 8, 2, 0}; /* meter-bus default: 2400 8E1 */
    InitPara link = {254, 0x22, 1000};
    char repeat[2] = "2";
    int i = 1;
    for (; i < argc; ++i) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            usage(stdout);
            return 0;
        } else if (!strcmp(argv[i], "--port") && i + 1 < argc) {
            com.ComPort = (int32_t)number(argv[++i]);
        } else if (!strcmp(argv[i], "--baud") && i + 1 < argc) {
            com.BaudRate = (int32_t)number(argv[++i]);
        } else if (!strcmp(argv[i], "--address") && i + 1 < argc) {
            link.A_Feld = (uint8_t)number(argv[++i]);
        } else if (!strcmp(argv[i], "--mode") && i + 1 < argc) {
            link.Mode = (uint8_t)number(argv[++i]);
        } else if (!strcmp(argv[i], "--repeat") && i + 1 < argc) {
            repeat[0] = argv[++i][0];
        } else {
            break;
        }
    }
    if (i >= argc) {
        usage(stderr);
        return 2;
    }

    int32_t r = InitCom(&com, "kolvex-cli");
    if (r != 0) {
        fprintf(stderr, "kolvex-cli: InitCom on port %d failed with %d\n", (int)com.ComPort, (int)r);
        return 1;
    }
    r = InitSchicht2(&link, repeat);
    if (r != 0) fprintf(stderr, "kolvex-cli: InitSchicht2 returned %d\n", (int)r);

    int failures = 0;
    static char edaten[1201 + 1];
    for (; i < argc; ++i) {
        memset(edaten, 0, sizeof edaten);
        if (!strcmp(argv[i], "normalize")) {
            r = Normalize(0);
            printf("normalize: %d\n", (int)r);
        } else if (!strcmp(argv[i], "request")) {
            char fields[4] = "???";
            r = RequestData(edaten, fields);
            printf("request: %d  C=%02X A=%02X CI=%02X  data=%s\n", (int)r, (unsigned char)fields[0],
                   (unsigned char)fields[1], (unsigned char)fields[2], edaten);
        } else if (!strcmp(argv[i], "send") && i + 2 < argc) {
            SlavePara slave = {0, 0, 0};
            uint32_t ci = (uint32_t)number(argv[i + 1]);
            r = SendData(ci, argv[i + 2], 0, edaten, &slave, NULL);
            printf("send: %d  C=%02X A=%02X CI=%02X  data=%s\n", (int)r, slave.C_Feld, slave.A_Feld,
                   slave.CI_Feld, edaten);
            i += 2;
        } else if (!strcmp(argv[i], "zvei") && i + 1 < argc) {
            char request[1100];
            SlavePara slave = {0, 0, 0};
            int n = snprintf(request, sizeof request, "%s\r\n", argv[++i]);
            if (n < 0 || (size_t)n >= sizeof request) {
                fprintf(stderr, "kolvex-cli: ZVEI request too long\n");
                return 2;
            }
            r = SendData(0, request, (uint32_t)n, edaten, &slave, NULL);
            printf("zvei: %d\n%s\n", (int)r, edaten);
        } else if (!strcmp(argv[i], "spy")) {
            static unsigned char frame[601];
            char hex[1203];
            r = Get_Spy(frame, 0);
            if (r > 0 && r <= 600) {
                memset(hex, 0, sizeof hex);
                Bin_AsciiHex(frame, (uint32_t)r, hex);
                printf("spy: %d bytes %s\n", (int)r, hex);
                r = 0;
            } else {
                printf("spy: %d\n", (int)r);
            }
        } else {
            fprintf(stderr, "kolvex-cli: unknown command or missing argument: %s\n", argv[i]);
            CloseCom(0);
            return 2;
        }
        if (r != 0) ++failures;
        fflush(stdout);
    }
    CloseCom(0);
    return failures ? 1 : 0;
}
