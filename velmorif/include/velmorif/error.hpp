#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "velmorif/export.hpp"

namespace velmorif {

/// The numbers of the errors the meter interface raises, and that its error paths return as
/// results (GetLastErrorDesc then gives the description). Interface.hpp says which member
/// raises which.
namespace errnum {
inline constexpr std::int32_t kInvalidArgument = 5;
inline constexpr std::int32_t kOverflow = 6;
inline constexpr std::int32_t kOutOfMemory = 7;
inline constexpr std::int32_t kTypeMismatch = 13;
inline constexpr std::int32_t kInternalError = 51;
/// The log file cannot be written: disk full, permission denied, path/file access error.
inline constexpr std::int32_t kDiskFull = 61;
inline constexpr std::int32_t kPermissionDenied = 70;
inline constexpr std::int32_t kPathFileAccess = 75;
/// A settings text the serial control rejects.
inline constexpr std::int32_t kInvalidPropertyValue = 380;
// The serial control's.
inline constexpr std::int32_t kPortOpenOperation = 8000;  ///< not valid while the port is open
inline constexpr std::int32_t kPortInvalid = 8002;        ///< invalid port number, or no device
inline constexpr std::int32_t kPortAlreadyOpen = 8005;
inline constexpr std::int32_t kDeviceUnsupported = 8006;  ///< the device is no serial port
inline constexpr std::int32_t kPortUnavailable = 8010;    ///< busy, locked or access denied
inline constexpr std::int32_t kSetStateFailed = 8015;     ///< the device refuses the settings
inline constexpr std::int32_t kPortNotOpen = 8018;        ///< valid only while the port is open
inline constexpr std::int32_t kReadFailed = 8020;
inline constexpr std::int32_t kWriteFailed = 8021;
}  // namespace errnum

/// The one exception type the meter interface raises to its clients: a number (errnum) and a
/// description. Distinct objects: safe on any thread; it holds no reference to the object that
/// raised it.
class VELMORIF_API Error : public std::runtime_error {
  public:
    Error(std::int32_t number, const std::string& description)
        : std::runtime_error(description), number_(number) {}
    std::int32_t Number() const noexcept { return number_; }
    std::string Description() const { return what(); }

  private:
    std::int32_t number_;
};

}  // namespace velmorif
