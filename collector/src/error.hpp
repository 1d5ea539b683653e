// The collector's one error type. A failure that ends an operation (a store that cannot be
// written, a port that does not open, settings that cannot work) is thrown as a CollectorError
// with words for the log or the user; an outcome the caller expects and handles (a meter that
// did not answer, a configuration with errors) is a result value instead.
#pragma once

#include <stdexcept>

namespace velmor::collector {

class CollectorError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace velmor::collector
