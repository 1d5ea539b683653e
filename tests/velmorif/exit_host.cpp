// A host that opens a port and ends without closing it, the object held the way given by the
// first argument: "static" (destroyed among the statics at exit), "thread_local" (the main
// thread's, destroyed at exit before them), "thread_local_late" (a thread-local holder filled
// after it was made, so it goes after the thread's event pump). The port is COM7.
// Exit status 0 when the port opened; whatever the ending does otherwise shows as a signal.

#include <cstdio>
#include <cstring>
#include <memory>
#include <velmorif/Interface.hpp>

namespace {

velmorif::Interface* g_static = nullptr;

int Open(velmorif::Interface& meter) {
    meter.CommPortNr(7);
    if (meter.PortInit() != 1) {
        std::fprintf(stderr, "PortInit: %s\n", meter.GetLastErrorDesc().c_str());
        return 3;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (std::strcmp(argv[1], "static") == 0) {
        static velmorif::Interface meter;
        g_static = &meter;
        return Open(meter);
    }
    if (std::strcmp(argv[1], "thread_local") == 0) {
        thread_local velmorif::Interface meter;
        return Open(meter);
    }
    if (std::strcmp(argv[1], "thread_local_late") == 0) {
        thread_local std::unique_ptr<velmorif::Interface> meter;
        meter = std::make_unique<velmorif::Interface>();
        return Open(*meter);
    }
    return 2;
}
