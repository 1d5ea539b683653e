/* Resets an M-Bus slave's link and requests its user data through the link library (C).
 *   read_mbus PORT ADDRESS
 * PORT is a port number (the device in the variable COMn, else /dev/ttyS(n-1)), a device path
 * such as /dev/ttyUSB0, or a serial device server's rfc2217://host:port; ADDRESS 0 to 250. */
#define _POSIX_C_SOURCE 200112L /* setenv */
#include <Kolvex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int is_number(const char* text) {
    size_t i, n = strlen(text);
    if (n == 0 || n > 9) return 0;
    for (i = 0; i < n; ++i)
        if (text[i] < '0' || text[i] > '9') return 0;
    return 1;
}

int main(int argc, char** argv) {
    ComPara com;
    InitPara link;
    char data[600];         /* the reply's user data as hex text */
    char fields[4] = "???"; /* gets C, A and CI of the reply: it must hold a text */
    char why[256];
    int32_t r;
    long address;
    if (argc != 3 || !is_number(argv[2]) || (address = atol(argv[2])) > 250) {
        fprintf(stderr, "usage: %s PORT ADDRESS (0 to 250)\n", argv[0]);
        return 2;
    }
    /* The library names ports by number; a path or an address reaches it through COMn. */
    com.ComPort = 1;
    if (is_number(argv[1]))
        com.ComPort = (int32_t)atol(argv[1]);
    else if (setenv("COM1", argv[1], 1) != 0)
        return 1;
    com.BaudRate = 2400; /* M-Bus: 2400 baud, 8 data bits, even parity, 1 stop bit */
    com.ByteSize = 8;
    com.Parity = 2;
    com.StopBits = 0;
    link.A_Feld = (uint8_t)address;
    link.Mode = 0x02; /* IEC order, no trace */
    link.Timeout = 1000;

    if (InitCom(&com, NULL) != 0) {
        if (Kolvex_LastErrorText(why, sizeof why) <= 0) strcpy(why, "cannot open the port");
        fprintf(stderr, "%s: %s\n", argv[1], why);
        return 1;
    }
    r = InitSchicht2(&link, "2"); /* two repetitions after a failed exchange */
    if (r == 0) r = Normalize(0);
    if (r == 0) r = RequestData(data, fields);
    CloseCom(0);
    if (r != 0) {
        fprintf(stderr, "the slave at address %ld did not answer (result %d)\n", address, (int)r);
        return 1;
    }
    printf("C %02X, A %u, CI %02X, data %s\n", (unsigned char)fields[0], (unsigned char)fields[1],
           (unsigned char)fields[2], data);
    return 0;
}
