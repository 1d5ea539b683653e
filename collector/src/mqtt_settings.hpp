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
    // Home Assistant: config messages per value (discovery), a retained flat state message per
    // meter and the collector's availability (state; on with discovery).
    bool discovery = false;
    std::string discoveryPrefix = "homeassistant";
    bool state = false;
    std::string stateTopic = "velmor/{bus}/{meter}/state";
    std::string availabilityTopic = "velmor/{collector}/status";
};

}  // namespace velmor::collector
