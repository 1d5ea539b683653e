#pragma once

// Errors of the automation layer: the numbers and descriptions its callers see.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "VelmorAuto.h"

namespace automation {

namespace errnum {
constexpr std::int32_t InvalidArgument = 5;
constexpr std::int32_t Overflow = 6;
constexpr std::int32_t OutOfMemory = 7;
constexpr std::int32_t TypeMismatch = 13;
constexpr std::int32_t Internal = 51;
constexpr std::int32_t CannotCreate = 429;
constexpr std::int32_t NoSuchMember = 438;
constexpr std::int32_t ArgumentNotOptional = 449;
constexpr std::int32_t WrongArguments = 450;
}  // namespace errnum

/// An error of the layer itself, raised inside and reported at the C boundary.
class AutoError : public std::runtime_error {
  public:
    AutoError(std::int32_t number, const std::string& description)
        : std::runtime_error(description), number_(number) {}
    std::int32_t Number() const noexcept { return number_; }

  private:
    std::int32_t number_;
};

/// The automation runtime's description of one of its numbers.
const char* StandardDescription(std::int32_t number);
/// Raises number with its standard description, followed by ": detail" when detail is given.
[[noreturn]] void Raise(std::int32_t number, const std::string& detail = {});

/// Stores number and description (first + second) into error (which may be null); returns
/// number. Allocates nothing.
std::int32_t Report(VmError* error, std::int32_t number, std::string_view first,
                    std::string_view second = {}) noexcept;

/// Runs body; whatever it throws becomes an error number and description, so nothing crosses
/// into a C host. Returns 0 or the error number.
template <class F>
std::int32_t Boundary(VmError* error, F&& body) noexcept;

std::int32_t ReportCurrentException(VmError* error) noexcept;

template <class F>
std::int32_t Boundary(VmError* error, F&& body) noexcept {
    try {
        body();
        if (error) {
            error->number = 0;
            error->description[0] = '\0';
        }
        return 0;
    } catch (...) {
        return ReportCurrentException(error);
    }
}

}  // namespace automation
