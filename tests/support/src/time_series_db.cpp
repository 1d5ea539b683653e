/*
 * Runs a VictoriaMetrics server as a child process and reads its samples back over HTTP. The port
 * and temporary folder are chosen once, in the constructor, so Stop followed by Start continues
 * with the same address and data. Start returns after the server answers or the attempt has
 * failed, and Export needs a running server to return anything.
 */
#include "test_support/time_series_db.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "test_support/net_servers.hpp"

namespace test_support {

namespace {

constexpr const char* kProgram = "/usr/bin/victoria-metrics";

}  // namespace

VictoriaMetrics::VictoriaMetrics(int port) : port_(port ? port : UnusedTcpPort()) {
    char tmpl[] = "/tmp/velmor-vm-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        why_ = "no temporary folder";
        return;
    }
    dir_ = tmpl;
    Start();
}

// The server has to end before its folder is removed, or it could still be writing there.
VictoriaMetrics::~VictoriaMetrics() {
    Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

void VictoriaMetrics::Start() {
    if (pid_ > 0) return;
    if (::access(kProgram, X_OK) != 0) {
        why_ = "victoria-metrics is not installed (tools/install-deps.sh installs it)";
        return;
    }
    // The strings are built before the fork because allocating in the child of a threaded process
    // can hang on a lock another thread held.
    const std::string data = "-storageDataPath=" + dir_ + "/data";
    const std::string listen = "-httpListenAddr=127.0.0.1:" + std::to_string(port_);
    const std::string logFile = dir_ + "/log";
    pid_ = ::fork();
    if (pid_ == 0) {
        const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        // Readings of any age are kept, and what is written can be read at once.
        ::execl(kProgram, kProgram, data.c_str(), listen.c_str(), "-loggerLevel=ERROR",
                "-retentionPeriod=100y", "-search.latencyOffset=0s", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(0, 200000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Any HTTP answer ends the wait. A try has 200 ms to connect, with 20 ms between tries.
    while (!c.Get("/health")) {
        if (std::chrono::steady_clock::now() >= deadline ||
            ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            why_ = "victoria-metrics did not start (see " + logFile + ")";
            Stop();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void VictoriaMetrics::Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::vector<VictoriaMetrics::Series> VictoriaMetrics::Export(const std::string& metric) {
    httplib::Client c("127.0.0.1", port_);
    // Makes samples written just before visible to the export.
    c.Get("/internal/force_flush");
    auto res = c.Get(("/api/v1/export?match[]=" + metric).c_str());
    std::vector<Series> out;
    // A failed request looks the same to the caller as a metric without series.
    if (!res || res->status != 200) return out;
    std::size_t at = 0;
    while (at < res->body.size()) {
        std::size_t end = res->body.find('\n', at);
        // The body holds one JSON object per line, and the last may lack its newline.
        if (end == std::string::npos) end = res->body.size();
        const auto j = nlohmann::json::parse(res->body.substr(at, end - at), nullptr, false);
        at = end + 1;
        if (j.is_discarded()) continue;
        Series s;
        for (auto& [k, v] : j["metric"].items()) s.tags[k] = v.get<std::string>();
        for (std::size_t i = 0; i < j["values"].size(); ++i)
            s.samples.emplace_back(j["timestamps"][i].get<std::int64_t>(),
                                   j["values"][i].get<double>());
        // Pairs compare by timestamp first, which gives oldest first; equal times are ordered by
        // value.
        std::sort(s.samples.begin(), s.samples.end());
        out.push_back(std::move(s));
    }
    return out;
}

std::size_t SampleCount(const std::vector<VictoriaMetrics::Series>& series) {
    std::size_t n = 0;
    for (const auto& s : series) n += s.samples.size();
    return n;
}

}  // namespace test_support
