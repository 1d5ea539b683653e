// The link library names ports by number: port n is the device in COMn. A bus's device path or
// server address reaches it through a COMn of its own.
#pragma once

#include <map>
#include <string>

#include "config.hpp"

namespace velmor::collector {

/// Each bus's port number, setting COMn for the buses named by path or address. Numbers given
/// once keep their name for the process's life (a reload reuses them). Changes the environment:
/// call only while no link is being opened.
std::map<std::string, int> AssignPortNumbers(const Config& config);

}  // namespace velmor::collector
