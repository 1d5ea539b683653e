#pragma once

#include <cstdint>
#include <string>

namespace test_support {

/// A pseudo-terminal pair standing in for a serial line: the port under test opens the slave
/// (through COMn, see PortAlias), the test plays the far end on the master.
class PtyPair {
  public:
    /// Opens a master and unlocks its slave; Ok() tells whether that worked.
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    /// True when the pair exists (the master is open).
    bool Ok() const { return master_ >= 0; }
    /// The master's descriptor, -1 after CloseMaster().
    int Master() const { return master_; }
    /// Path of the slave, e.g. "/dev/pts/3".
    const std::string& SlavePath() const { return slave_; }
    /// Writes bytes from the far end; false when not all were taken.
    bool Send(const std::string& bytes);
    /// Reads what the port sent, waiting up to timeout_ms for the first byte and until
    /// `want` bytes came (or the time is up).
    std::string Receive(std::size_t want, std::uint32_t timeout_ms);
    /// Closes the master: the slave sees a hang-up.
    void CloseMaster();

  private:
    int master_ = -1;
    std::string slave_;
};

/// Points COMn at a path for its lifetime (restoring what was set before).
class PortAlias {
  public:
    PortAlias(int port, const std::string& path);
    ~PortAlias();
    PortAlias(const PortAlias&) = delete;
    PortAlias& operator=(const PortAlias&) = delete;

  private:
    std::string name_;
    std::string old_;
    bool hadOld_ = false;
};

}  // namespace test_support
