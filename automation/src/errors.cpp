// Error numbers and descriptions at the C boundary.
#include "automation/errors.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace automation {

const char* StandardDescription(std::int32_t number) {
    switch (number) {
        case errnum::InvalidArgument:
            return "Invalid procedure call or argument";
        case errnum::Overflow:
            return "Overflow";
        case errnum::OutOfMemory:
            return "Out of memory";
        case errnum::TypeMismatch:
            return "Type mismatch";
        case errnum::Internal:
            return "Internal error";
        case errnum::CannotCreate:
            return "Cannot create object";
        case errnum::NoSuchMember:
            return "Object doesn't support this property or method";
        case errnum::ArgumentNotOptional:
            return "Argument not optional";
        case errnum::WrongArguments:
            return "Wrong number of arguments or invalid property assignment";
        default:
            return "Application-defined or object-defined error";
    }
}

void Raise(std::int32_t number, const std::string& detail) {
    std::string text = StandardDescription(number);
    if (!detail.empty()) text += ": " + detail;
    throw AutoError(number, text);
}

std::int32_t Report(VmError* error, std::int32_t number, std::string_view first,
                    std::string_view second) noexcept {
    if (error) {
        error->number = number;
        std::size_t used = 0;
        for (std::string_view part : {first, second}) {
            const std::size_t n = std::min(part.size(), sizeof error->description - 1 - used);
            // An empty part's data() may be null, which memcpy must not get even for 0 bytes.
            if (n != 0) std::memcpy(error->description + used, part.data(), n);
            used += n;
        }
        error->description[used] = '\0';
    }
    return number;
}

std::int32_t ReportCurrentException(VmError* error) noexcept {
    try {
        throw;
    } catch (const AutoError& e) {
        return Report(error, e.Number(), e.what());
    } catch (const std::bad_alloc&) {
        return Report(error, errnum::OutOfMemory, StandardDescription(errnum::OutOfMemory));
    } catch (const std::exception& e) {
        return Report(error, errnum::Internal, "Internal error: ", e.what());
    } catch (...) {
        return Report(error, errnum::Internal, StandardDescription(errnum::Internal));
    }
}

}  // namespace automation
