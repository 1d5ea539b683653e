// The broker connection as the configuration gives it.
#pragma once

#include <string>

namespace velmor::collector {

struct MqttSettings {
    std::string url;  // mqtt://host[:port] or mqtts://host[:port]
    std::string clientId;
    std::string username;      // empty: none
    std::string passwordFile;  // must not be readable by others; empty: no password
    std::string caFile;        // mqtts: trusted authorities (empty: the system's)
    std::string certFile;      // client certificate, optional
    std::string keyFile;
    int keepaliveSeconds = 30;
};

}  // namespace velmor::collector
