/* Opening the port as the user named it: a port number through InitCom, a device path or a
 * serial device server's address by its name, with no environment variable set. */
#ifndef KOLVEX_CLI_PORT_OPEN_H
#define KOLVEX_CLI_PORT_OPEN_H

#include <Kolvex.h>

/* 1 when port is a device path or an address (rfc2217://host:port, tcp://host:port). */
int cli_names_device(const char* port);

/* Opens port on the process-wide link with com's settings (com's ComPort is used only for a
 * port number) and remembers it for cli_reopen_port. InitCom's results. */
int32_t cli_open_port(const char* port, const ComPara* com, const char* reserve);

/* Opens the port cli_open_port opened last again, with com's settings (a rate change). */
int32_t cli_reopen_port(const ComPara* com, const char* reserve);

/* cli_open_port on a link of its own. */
int32_t cli_open_link_port(KolvexLink* link, const char* port, const ComPara* com,
                           const char* reserve);

#endif
