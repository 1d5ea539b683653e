// Secrets for the broker: read from a file only its owner can read, or from a systemd credential.
#pragma once

#include <string>

#include "error.hpp"

namespace velmor::collector {

/// Where a secret comes from: "credential:NAME" is the systemd credential NAME (the file NAME in
/// $CREDENTIALS_DIRECTORY); anything else is a file path. Throws CollectorError naming the
/// file when it cannot be read, is not a regular file, or is readable or writable by its group
/// or others (with its mode and the remedy). Returns the first line, without its line end.
std::string ReadSecret(const std::string& source);

}  // namespace velmor::collector
