#include "report.hpp"

#include <unistd.h>

#include <cstdio>

#include "text.hpp"

namespace velmorif_cli {

std::string Display(std::string_view bytes) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        const bool end = i == bytes.size();
        const auto c = end ? 0 : static_cast<unsigned char>(bytes[i]);
        if (end || c < 0x20 || c == 0x7F) {
            out += Cp1252ToUtf8(bytes.substr(from, i - from));
            if (!end) out += Printable(bytes.substr(i, 1));
            from = i + 1;
        }
    }
    return out;
}

void Report::Result(std::string_view command, std::string_view label, std::int32_t result,
                    const std::string& errorText, const std::string& text, nlohmann::json value) {
    nlohmann::json entry = {{"command", command}, {"result", result}};
    if (result == 1) {
        entry["value"] = std::move(value);
    } else {
        entry["error"] = Cp1252ToUtf8(errorText);
        allOk_ = false;
    }
    if (json_) {
        results_.push_back(std::move(entry));
        return;
    }
    const std::string name(label);
    if (result == 1) {
        std::printf("%-20s %s\n", name.c_str(), text.c_str());
    } else {
        std::printf("%-20s result %d: %s\n", name.c_str(), static_cast<int>(result),
                    Display(errorText).c_str());
    }
    std::fflush(stdout);
}

void Report::Block(std::string_view command, const std::string& text, nlohmann::json value) {
    if (json_) {
        results_.push_back({{"command", command}, {"value", std::move(value)}});
        return;
    }
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

void Report::Trace(const std::string& text, bool raw) {
    haveTrace_ = true;
    if (json_) {
        trace_ = UnixLines(Cp1252ToUtf8(text));
        return;
    }
    std::fputs("--- debug window ---\n", stdout);
    if (raw) {
        std::fwrite(text.data(), 1, text.size(), stdout);
    } else {
        std::fputs(UnixLines(Cp1252ToUtf8(text)).c_str(), stdout);
    }
    std::fflush(stdout);
}

int Report::Finish(const nlohmann::json& header) {
    if (json_) {
        nlohmann::json doc = header;
        doc["ok"] = allOk_;
        doc["results"] = results_;
        if (haveTrace_) doc["trace"] = trace_;
        std::puts(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }
    return allOk_ ? 0 : 1;
}

int ReportFailure(bool json, std::string_view kind, const std::string& message, int status) {
    std::fprintf(stderr, "velmorif-cli: %s%s\n", message.c_str(),
                 kind == "usage" ? " (see velmorif-cli --help)" : "");
    if (json) {
        const nlohmann::json doc = {{"tool", "velmorif-cli"},
                                    {"version", VELMOR_VERSION},
                                    {"ok", false},
                                    {"error", {{"kind", kind}, {"message", message}}}};
        std::puts(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }
    return status;
}

}  // namespace velmorif_cli
