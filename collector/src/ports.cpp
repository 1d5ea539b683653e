#include "ports.hpp"

#include <cstdlib>
#include <set>

namespace velmor::collector {

std::map<std::string, int> AssignPortNumbers(const Config& config) {
    static std::map<std::string, int> given;  // port text -> number, for the process's life
    std::set<int> numbered;
    for (const BusConfig& b : config.buses)
        if (b.port[0] != '/' && b.port.find("://") == std::string::npos)
            numbered.insert(std::stoi(b.port));
    std::map<std::string, int> out;
    for (const BusConfig& b : config.buses) {
        if (b.port[0] != '/' && b.port.find("://") == std::string::npos) {
            out[b.name] = std::stoi(b.port);
            continue;
        }
        auto it = given.find(b.port);
        if (it == given.end()) {
            int n = 1;
            std::set<int> taken = numbered;
            for (const auto& [port, number] : given) taken.insert(number);
            while (taken.count(n) || std::getenv(("COM" + std::to_string(n)).c_str())) ++n;
            setenv(("COM" + std::to_string(n)).c_str(), b.port.c_str(), 1);
            it = given.emplace(b.port, n).first;
        }
        out[b.name] = it->second;
    }
    return out;
}

}  // namespace velmor::collector
