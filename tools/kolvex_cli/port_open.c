#include "port_open.h"

#include <string.h>

static const char* opened;

int cli_names_device(const char* port) {
    return port[0] == '/' || strncmp(port, "rfc2217://", 10) == 0 ||
           strncmp(port, "tcp://", 6) == 0;
}

int32_t cli_open_port(const char* port, const ComPara* com, const char* reserve) {
    opened = port;
    return cli_reopen_port(com, reserve);
}

int32_t cli_reopen_port(const ComPara* com, const char* reserve) {
    if (opened && cli_names_device(opened)) return Kolvex_OpenPort(opened, com, reserve);
    return InitCom(com, reserve);
}

int32_t cli_open_link_port(KolvexLink* link, const char* port, const ComPara* com,
                           const char* reserve) {
    if (cli_names_device(port)) return KolvexLink_OpenPort(link, port, com, reserve);
    return KolvexLink_InitCom(link, com, reserve);
}
