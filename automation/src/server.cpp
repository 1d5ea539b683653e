// State the in-process server keeps per library.
#include "automation/server.hpp"

namespace automation {

std::atomic<long>& LiveObjects() {
    static std::atomic<long> live{0};
    return live;
}

}  // namespace automation
