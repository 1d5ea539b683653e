// A network port against a server on 127.0.0.1 that sends whatever the input says, while the
// port's operations (settings, write, read, modem lines, break, purge, close) come from the
// same input. What the host reads is the server's data in order (nothing invented, nothing
// reordered; only a purge may drop some), every call ends within its time, and closing the
// port leaves no descriptor behind and the port free to open again.

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "network_device.hpp"
#include "telnet_codec.hpp"

namespace {

namespace telnet = platform::telnet;
using Steady = std::chrono::steady_clock;

// Short limits keep runs quick; the checks allow generous slack for a loaded machine.
constexpr std::uint32_t kAnswerMs = 4;
constexpr long long kSlackMs = 1000;
// Long enough for a port resting from a flood to look again.
constexpr std::uint32_t kDrainMs = 12;

int Listener(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        fuzz::Fail("cannot listen on 127.0.0.1");
    }
    port = ntohs(a.sin_port);
    return fd;
}

int OpenDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

long long MsSince(Steady::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count();
}

/// Whether sub is got from whole by leaving bytes out, order kept.
bool InOrder(const telnet::Bytes& sub, const telnet::Bytes& whole) {
    std::size_t j = 0;
    for (const std::uint8_t b : sub) {
        while (j < whole.size() && whole[j] != b) ++j;
        if (j == whole.size()) return false;
        ++j;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int port = 0;
    static const int listener = Listener(port);
    fuzz::Input in(data, size);
    const bool rfc2217 = !in.Flag();
    const std::string url =
        std::string(rfc2217 ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(port);
    const int fdsBefore = OpenDescriptors();

    platform::network::Timing timing;
    timing.answerMs = kAnswerMs;
    platform::DeviceError err;
    auto device = platform::network::Open(url, err, timing);
    FUZZ_CHECK(device != nullptr);
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    FUZZ_CHECK(server >= 0);
    bool serverOpen = true;

    telnet::Decoder reference;
    telnet::Bytes sentData;  // the data the server's stream carries, as a correct reader sees it
    telnet::Bytes got;       // what the host has read
    bool purged = false;
    const auto timed = [](Steady::time_point start, std::uint32_t limitMs) {
        FUZZ_CHECK(MsSince(start) <= limitMs + kSlackMs);
    };

    while (in.Left() > 0) {
        const std::uint8_t op = in.Byte() % 10;
        const auto start = Steady::now();
        switch (op) {
            case 0: {  // the server sends
                const std::string_view chunk = in.Chunk8();
                if (!serverOpen || chunk.empty()) break;
                const ssize_t w = ::send(server, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (w <= 0) break;
                const std::span<const std::uint8_t> sent(
                    reinterpret_cast<const std::uint8_t*>(chunk.data()),
                    static_cast<std::size_t>(w));
                if (rfc2217) {
                    std::vector<telnet::Event> events;
                    reference.Feed(sent, sentData, events);
                } else {
                    sentData.insert(sentData.end(), sent.begin(), sent.end());
                }
                break;
            }
            case 1: {  // the server reads what it was sent, and throws it away
                std::uint8_t buf[4096];
                while (serverOpen && ::recv(server, buf, sizeof buf, MSG_DONTWAIT) > 0) {
                }
                break;
            }
            case 2: {
                std::uint8_t buf[256];
                const std::size_t n = device->ReadAvailable(buf, in.Byte());
                got.insert(got.end(), buf, buf + n);
                timed(start, 0);
                break;
            }
            case 3: {
                const std::uint32_t ms = in.Byte() % 8;
                std::uint8_t b = 0;
                if (device->ReadByte(b, ms)) got.push_back(b);
                timed(start, ms);
                break;
            }
            case 4: {
                platform::LineSettings s;
                s.baudRate = in.Take<std::uint32_t>() % 200000;
                s.dataBits = static_cast<std::uint8_t>(5 + in.Byte() % 4);
                s.parity = static_cast<platform::Parity>(in.Byte() % 5);
                s.stopBits = static_cast<platform::StopBits>(in.Byte() % 3);
                s.dtr = in.Flag();
                s.rts = in.Flag();
                device->Apply(s, err);
                timed(start, kAnswerMs);
                break;
            }
            case 5: {
                const std::string_view bytes = in.Chunk8();
                const std::uint32_t ms = in.Byte() % 8;
                device->Write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), ms,
                              in.Flag(), err);
                timed(start, ms);
                break;
            }
            case 6:
                device->SetBreak(in.Flag(), err);
                timed(start, kAnswerMs);
                break;
            case 7: {
                const std::uint8_t which = in.Byte() % 4;
                device->Discard(which & 1, which & 2);
                if (which & 1) purged = true;
                timed(start, kAnswerMs);
                break;
            }
            case 8: {
                platform::LineCounters counters;
                device->Counters(counters);
                FUZZ_CHECK(device->Available() <= (1u << 20));
                break;
            }
            case 9:  // the server hangs up
                if (serverOpen) ::close(server);
                serverOpen = false;
                break;
        }
        FUZZ_CHECK(got.size() <= sentData.size());
    }

    // What the host read came from the server's data, in order; without a purge, as a prefix,
    // and while the server is still there, all of it.
    if (purged) {
        FUZZ_CHECK(InOrder(got, sentData));
    } else if (!serverOpen) {
        FUZZ_CHECK(std::equal(got.begin(), got.end(), sentData.begin()));
    } else {
        FUZZ_CHECK(std::equal(got.begin(), got.end(), sentData.begin()));
        std::uint8_t buf[256];
        for (std::size_t n; (n = device->ReadSome(buf, sizeof buf, kDrainMs)) > 0;) {
            got.insert(got.end(), buf, buf + n);
        }
        FUZZ_CHECK(got == sentData);
    }

    device.reset();
    if (serverOpen) ::close(server);
    FUZZ_CHECK(OpenDescriptors() == fdsBefore);
    // The port is free again: nothing of it stays registered.
    auto again = platform::network::Open(url, err, timing);
    FUZZ_CHECK(again != nullptr);
    const int second = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    again.reset();
    if (second >= 0) ::close(second);
    return 0;
}
