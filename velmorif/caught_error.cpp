// Other exception types into the meter interface's Error.
#include "caught_error.hpp"

#include <exception>
#include <new>
#include <string>

#include "platform/raised_error.hpp"

namespace velmorif {

// The serial control's numbers reach clients unchanged.
static_assert(platform::errnum::InvalidArgument == errnum::kInvalidArgument);
static_assert(platform::errnum::Overflow == errnum::kOverflow);
static_assert(platform::errnum::TypeMismatch == errnum::kTypeMismatch);
static_assert(platform::errnum::InvalidPropertyValue == errnum::kInvalidPropertyValue);
static_assert(platform::errnum::PortOpenOperation == errnum::kPortOpenOperation);
static_assert(platform::errnum::PortInvalid == errnum::kPortInvalid);
static_assert(platform::errnum::PortAlreadyOpen == errnum::kPortAlreadyOpen);
static_assert(platform::errnum::DeviceUnsupported == errnum::kDeviceUnsupported);
static_assert(platform::errnum::PortUnavailable == errnum::kPortUnavailable);
static_assert(platform::errnum::SetStateFailed == errnum::kSetStateFailed);
static_assert(platform::errnum::PortNotOpen == errnum::kPortNotOpen);
static_assert(platform::errnum::ReadFailed == errnum::kReadFailed);
static_assert(platform::errnum::WriteFailed == errnum::kWriteFailed);

Error CaughtError() {
    try {
        throw;
    } catch (const Error& e) {
        return e;
    } catch (const platform::RaisedError& e) {
        return Error(e.Number(), e.Description());
    } catch (const std::bad_alloc&) {
        return Error(errnum::kOutOfMemory, "Out of memory");
    } catch (const std::exception& e) {
        return Error(errnum::kInternalError, std::string("Internal error: ") + e.what());
    } catch (...) {
        return Error(errnum::kInternalError, "Internal error");
    }
}

void RethrowAsError() {
    throw CaughtError();
}

}  // namespace velmorif
