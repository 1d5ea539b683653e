// The HTTP server's answer to an arbitrary request head: always one whole HTTP answer, the
// metrics only for GET or HEAD of /metrics, and a parsed request (path and query decoded) only
// for GET or HEAD reaching the handler.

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

    bool handled = false;
    const std::string routed = velmor::collector::HttpAnswer(
        head,
        [&](const velmor::collector::HttpRequest& r)
            -> std::optional<velmor::collector::HttpReply> {
            handled = true;
            FUZZ_CHECK(r.method == "GET" || r.method == "HEAD");
            FUZZ_CHECK(!r.path.empty() && r.path.front() == '/');
            FUZZ_CHECK(r.path.find('\0') == std::string::npos);
            for (const auto& [name, value] : r.query)
                FUZZ_CHECK(name.find('\0') == std::string::npos &&
                           value.find('\0') == std::string::npos);
            if (r.query.count("none")) return std::nullopt;
            return velmor::collector::HttpReply{200, "text/plain", "x"};
        });
    FUZZ_CHECK(routed.rfind("HTTP/1.1 ", 0) == 0);
    FUZZ_CHECK(handled ==
               (routed.rfind("HTTP/1.1 200 ", 0) == 0 || routed.rfind("HTTP/1.1 404 ", 0) == 0));
    // The query alone, as it comes after "?": escapes decoded ("%26" is a "&" in a name), no NUL.
    if (const auto query = velmor::collector::ParseQuery(head))
        for (const auto& [name, value] : *query)
            FUZZ_CHECK(name.find('\0') == std::string::npos &&
                       value.find('\0') == std::string::npos);
    return 0;
}
