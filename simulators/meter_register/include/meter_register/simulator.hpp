#pragma once

// A simulated meter register served on a pseudo-terminal, for end-to-end tests, benchmarks and
// the demonstration. Clients open DevicePath() like any serial port.
//
//   meter_register::Simulator sim;                 // serving from here on
//   sim.Inject(meter_register::Fault::Status(0, 2)); // next two requests answer status 0
//   int fd = open(sim.DevicePath().c_str(), O_RDWR | O_NOCTTY);
//   ...
//   EXPECT_EQ(sim.Requests().size(), 3u);

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "meter_register/register.hpp"

namespace meter_register {

/// Which way traced bytes went.
enum class Direction { FromClient, ToClient };

/// Settings of a Simulator, fixed at construction.
struct SimulatorOptions {
    RegisterState state;                       ///< initial register state
    std::chrono::milliseconds replyDelay{20};  ///< pause before each reply
    /// An incomplete request that gets no further byte for this long is dropped as noise.
    std::chrono::milliseconds staleInput{500};
    /// Called on the serving thread with the bytes read from the client and the chunks written
    /// to it; keep it quick. Empty: no trace.
    std::function<void(Direction, std::string_view)> trace;
    /// Source of the host time behind the register clock. Empty: the system clock.
    Register::SystemNow now;
    /// Serve this existing serial device (one end of a null-modem cable, say), set to raw
    /// 2400,n,8,1, instead of a new pseudo-terminal. Empty: a new pseudo-terminal.
    std::string device;
};

/// A Register served on the master side of a pseudo-terminal by one background thread that
/// blocks in poll(). Every member is thread-safe; faults and state may be changed at any time
/// and take effect from the next request the register reads.
///
/// The slave device is set to raw mode, and the simulator keeps it open itself, so clients may
/// open and close DevicePath() as often as they like (a pty ignores baud rates: 2400,n,8,1 set
/// by the client is accepted and has no effect). Replies not taken by any client stay in the
/// slave's input queue, as on a real line. Replies go out in order, so a late reply delays those
/// behind it; at most 64 KiB of replies wait to be written, the rest is dropped.
///
/// A client that makes the device exclusive (TIOCEXCL) must release it (TIOCNXCL) before it
/// closes: a pseudo-terminal keeps the flag while its master is open, and a later open by a user
/// other than root then fails with EBUSY.
class Simulator {
  public:
    /// Creates the pseudo-terminal (or opens options.device) and starts serving it. Throws
    /// std::system_error when the operating system refuses (the message names the step, e.g.
    /// "posix_openpt", or the device).
    explicit Simulator(SimulatorOptions options = {});
    /// Stops serving and closes the pseudo-terminal.
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    /// Path of the slave device for clients to open, e.g. "/dev/pts/5" (or options.device).
    const std::string& DevicePath() const { return path_; }
    /// Stops the serving thread and closes the device; later calls do nothing. Clients then
    /// see a hang-up.
    void Stop();

    /// A copy of the register state.
    RegisterState State() const;
    /// Replaces the register state.
    void SetState(RegisterState state);
    /// Changes the register state in place, under the simulator's lock (so `change` must not
    /// call the simulator).
    void Update(const std::function<void(RegisterState&)>& change);
    /// Sets the register clock to yyyymmddhhmmss; false (nothing changed) when not a valid time.
    bool SetClock(std::string_view digits);
    /// The register clock now, as FD 10 would answer it.
    Bytes ClockDigits() const;
    /// Pause before each reply from the next request on.
    void SetReplyDelay(std::chrono::milliseconds delay);

    /// Queues a fault (see Fault and Register::Inject).
    void Inject(Fault fault);
    /// Drops every queued fault.
    void ClearFaults();
    /// Number of faults still queued (one used up for all its `times` is gone).
    std::size_t PendingFaults() const;
    /// Adds or replaces a command handler (see Register::Define).
    void Define(Bytes command, Handler handler);

    /// Requests received so far, oldest first (see Register::Requests).
    std::vector<Bytes> Requests() const;
    /// How many requests came since the last ClearRequests().
    std::size_t RequestCount() const;
    /// How many of the logged requests are exactly `frame`.
    std::size_t CountOf(std::string_view frame) const;
    /// Empties the request log.
    void ClearRequests();
    /// Blocks until RequestCount() reaches `count` or `timeout` passes; true when reached.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    /// Bytes from the client that belonged to no request.
    std::size_t SkippedBytes() const;

  private:
    void OpenPseudoTerminal();
    void Run();

    SimulatorOptions options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable requestsChanged_;
    Register register_;
    std::string path_;
    int master_ = -1;
    int slave_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread thread_;
    std::once_flag stopped_;
};

}  // namespace meter_register
