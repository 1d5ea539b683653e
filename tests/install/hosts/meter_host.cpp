// A C++ host of both meter interface libraries: reads the meter identifier of the register on
// the device given as the first argument through each edition.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <velmorif/Interface.hpp>
#include <velmorif/codec.hpp>
#include <velmorif/frmMain.hpp>
#include <velmorif/legacy/Interface.hpp>
#include <velmorif/result_codes.hpp>

// Returns 0 on success and 1 on failure, so that main can add up the results. Both editions must
// offer the same member names, as one body serves them.
template <class Meter>
int ReadId(const char* edition) {
    Meter meter;
    meter.CommPortNr(1);
    if (meter.PortInit() != 1) {
        std::fprintf(stderr, "%s: the port did not open\n", edition);
        return 1;
    }
    std::string id;
    const velmorif::Long r = meter.GetMeterID(id);
    if (r != 1) {
        std::fprintf(stderr, "%s: %s\n", edition, meter.GetErrorMessage(r).c_str());
        return 1;
    }
    std::printf("%s meter id %s (trace %zu bytes)\n", edition, id.c_str(),
                meter.DebugWindow().txtLog().Text.size());
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    // Port number 1 is tied to the device through COM1, so this must precede the ReadId calls that
    // open it.
    setenv("COM1", argv[1], 1);
    velmorif::DoEvents();
    velmorif::legacy::DoEvents();
    if (velmorif::results::kOk != 1) return 1;
    if (velmorif::SignedByte(0xFF) != -1) return 1;
    try {
        velmorif::Interface bad;
        bad.PortSetting("not a setting");
        // Reached only if the bad setting raised nothing, which counts as a failure, as does any
        // error number but 380.
        return 1;
    } catch (const velmorif::Error& e) {
        if (e.Number() != 380) return 1;
    }
    // The sum is 0 only if both editions read their meter, and a failure of one does not skip the
    // other.
    return ReadId<velmorif::Interface>("VelmorIF2") +
           ReadId<velmorif::legacy::Interface>("VelmorIF");
}
