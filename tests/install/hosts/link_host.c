#define _XOPEN_SOURCE 500 /* putenv */
/* A C89 host of the link library: link reset and user-data request to the M-Bus slave on the
 * device given as the first argument. */
#include <Kolvex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    ComPara com;
    InitPara link;
    char data[256];
    char fields[4];
    int32_t r;
    char env[300];
    if (argc != 2 || strlen(argv[1]) > 250) return 2;
    sprintf(env, "COM1=%s", argv[1]);
    putenv(env);
    com.ComPort = 1;
    com.BaudRate = 2400;
    com.ByteSize = 8;
    com.Parity = 2;
    com.StopBits = 0;
    link.A_Feld = 1;
    link.Mode = 0x02;
    link.Timeout = 1000;
    if (InitCom(&com, NULL) != 0) return 1;
    if (InitSchicht2(&link, "2") != 0) return 1;
    if (Normalize(0) != 0) return 1;
    strcpy(fields, "???");
    r = RequestData(data, fields);
    CloseCom(0);
    if (r != 0) return 1;
    printf("Kolvex %d: data %s CI %02X\n", (int)GetDLLVersion(), data, (unsigned char)fields[2]);
    return 0;
}
