/* kolvex-cli's port: the number the link library opens it by, and opening it. */
#ifndef KOLVEX_CLI_PORT_H
#define KOLVEX_CLI_PORT_H

#include <stdint.h>

#include "Kolvex.h"

/* 1 for a device path or a serial device server's address: the library is given the text
 * itself. */
int port_names_device(const char* port);

/* The library's number for --port: the number itself, or for a device path or address the
 * first variable COMn not already set, set to it. 0, or -1 when there is none. */
int port_number_for(const char* port, int32_t* out);

/* InitCom on com, its trace relayed; on failure the reason goes to standard error and, with json,
 * closes the document already begun. Returns InitCom's result. */
int32_t port_open(const ComPara* com, int json);

#endif
