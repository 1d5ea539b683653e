// The metrics server's answer to an arbitrary request head: always one whole HTTP answer, and
// the metrics only for GET or HEAD of /metrics.

#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "metrics.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string head(reinterpret_cast<const char*>(data), size);
    bool rendered = false;
    const std::string answer = velmor::collector::MetricsAnswer(head, [&] {
        rendered = true;
        return std::string("velmor_up 1\n");
    });
    FUZZ_CHECK(answer.rfind("HTTP/1.1 ", 0) == 0);
    FUZZ_CHECK(answer.find("\r\n\r\n") != std::string::npos);
    FUZZ_CHECK(rendered == (answer.rfind("HTTP/1.1 200 ", 0) == 0));
    return 0;
}
