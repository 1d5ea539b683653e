#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/export.hpp"

namespace platform {

/// A raised runtime error in the automation style: a number and a description.
/// The one exception type the meter interface raises to its clients.
class PLATFORM_VISIBLE RaisedError : public std::runtime_error {
  public:
    RaisedError(std::int32_t number, const std::string& description)
        : std::runtime_error(description), number_(number) {}
    std::int32_t Number() const noexcept { return number_; }
    std::string Description() const { return what(); }

  private:
    std::int32_t number_;
};

/// Numbers of the runtime errors raised by the meter interface and its serial control.
namespace errnum {
constexpr std::int32_t InvalidArgument = 5;  ///< invalid procedure call or argument
constexpr std::int32_t Overflow = 6;
constexpr std::int32_t TypeMismatch = 13;
constexpr std::int32_t InvalidPropertyValue = 380;
constexpr std::int32_t PortOpenOperation = 8000;  ///< operation not valid while the port is open
constexpr std::int32_t PortInvalid = 8002;        ///< invalid port number, or no such device
constexpr std::int32_t PortAlreadyOpen = 8005;
constexpr std::int32_t DeviceUnsupported = 8006;  ///< the device is no serial port
constexpr std::int32_t PortUnavailable = 8010;    ///< busy, locked or access denied
constexpr std::int32_t SetStateFailed = 8015;     ///< the device cannot take the line settings
constexpr std::int32_t PortNotOpen = 8018;        ///< operation valid only while the port is open
constexpr std::int32_t ReadFailed = 8020;
constexpr std::int32_t WriteFailed = 8021;
}  // namespace errnum

}  // namespace platform
