#include "ports.hpp"

namespace velmor::collector {

std::map<std::string, int> AssignPortNumbers(const Config& config) {
    std::map<std::string, int> out;
    for (const BusConfig& b : config.buses) {
        const bool named = b.port[0] == '/' || b.port.find("://") != std::string::npos;
        out[b.name] = named ? 0 : std::stoi(b.port);
    }
    return out;
}

}  // namespace velmor::collector
