// The link library's port numbers of the buses: a bus named by a device path or a server's
// address opens by that name instead, and has none.
#pragma once

#include <map>
#include <string>

#include "config.hpp"

namespace velmor::collector {

/// Each bus's port number: the number its port gives, 0 for a bus named by path or address
/// (its link opens the name). Reads and changes no environment, so it is safe on any thread.
std::map<std::string, int> AssignPortNumbers(const Config& config);

}  // namespace velmor::collector
