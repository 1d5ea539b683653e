// The time-series database as the configuration gives it.
#pragma once

#include <chrono>
#include <string>

namespace velmor::collector {

struct InfluxSettings {
    std::string url;  // http://host[:port] (8086), the server's root
    std::string database;
    std::string username;      // empty: none
    std::string passwordFile;  // a file only its owner may read, or credential:NAME
    std::string measurement = "meter";
    std::chrono::milliseconds timeout{10000};  // connect, send and answer, each
};

}  // namespace velmor::collector
