// What late binding costs: the same members called from C++ and through VmObject_Invoke by
// dispatch identifier (argument conversion, look-up, by-reference write-back, result value), and
// one command's round trip against the simulated register over a pseudo-terminal for scale.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>

#include "VelmorAuto.h"
#include "meter_register/simulator.hpp"
#include "velmorif/Interface.hpp"

namespace {

VmObject* Create() {
    ::setenv("VELMOR_CLASSES", VELMOR_BENCH_CLASSES, 0);
    VmObject* obj = nullptr;
    VmError e{};
    if (VmAuto_CreateObject("VelmorIF2.Interface", &obj, &e) != 0)
        throw std::runtime_error(e.description);
    return obj;
}

void Cpp_CommPortNrGet(benchmark::State& state) {
    velmorif::Interface meter;
    for (auto _ : state) benchmark::DoNotOptimize(meter.CommPortNr());
}
BENCHMARK(Cpp_CommPortNrGet);

void Invoke_CommPortNrGet(benchmark::State& state) {
    VmObject* obj = Create();
    VmValue result;
    VmValue_Init(&result);
    for (auto _ : state) {
        VmObject_Invoke(obj, 0x68030006, VM_PROPERTYGET, nullptr, 0, &result, nullptr);
        benchmark::DoNotOptimize(result.u.lVal);
    }
    VmObject_Release(obj);
}
BENCHMARK(Invoke_CommPortNrGet);

void Cpp_GetErrorMessage(benchmark::State& state) {
    velmorif::Interface meter;
    for (auto _ : state) benchmark::DoNotOptimize(meter.GetErrorMessage(98));
}
BENCHMARK(Cpp_GetErrorMessage);

// A Long by reference in, a BSTR out, as a host passes them.
void Invoke_GetErrorMessage(benchmark::State& state) {
    VmObject* obj = Create();
    VmValue arg, result;
    VmValue_Init(&result);
    VmValue_Init(&arg);
    for (auto _ : state) {
        VmValue_SetLong(&arg, 98);
        VmObject_Invoke(obj, 0x60030032, VM_METHOD, &arg, 1, &result, nullptr);
        benchmark::DoNotOptimize(result.u.bstr.ptr);
    }
    VmValue_Clear(&result);
    VmObject_Release(obj);
}
BENCHMARK(Invoke_GetErrorMessage);

// Name look-up as a late-binding host does it before each call.
void Invoke_ByName_GetErrorMessage(benchmark::State& state) {
    VmObject* obj = Create();
    VmValue arg, result;
    VmValue_Init(&result);
    VmValue_Init(&arg);
    for (auto _ : state) {
        int32_t dispid = 0;
        VmObject_GetDispID(obj, "geterrormessage", &dispid, nullptr);
        VmValue_SetLong(&arg, 98);
        VmObject_Invoke(obj, dispid, VM_METHOD, &arg, 1, &result, nullptr);
        benchmark::DoNotOptimize(result.u.bstr.ptr);
    }
    VmValue_Clear(&result);
    VmObject_Release(obj);
}
BENCHMARK(Invoke_ByName_GetErrorMessage);

// One command and its reply (the current edition's reply wait starts with a 400 ms pause).
void Invoke_GetMeterID_RoundTrip(benchmark::State& state) {
    meter_register::Simulator sim;
    ::setenv("COM41", sim.DevicePath().c_str(), 1);
    VmObject* obj = Create();
    VmValue arg, result;
    VmValue_Init(&result);
    VmValue_Init(&arg);
    VmValue_SetLong(&arg, 41);
    VmObject_Invoke(obj, 0x68030006, VM_PROPERTYPUT, &arg, 1, nullptr, nullptr);
    VmObject_Invoke(obj, 0x60030008, VM_METHOD, nullptr, 0, &result, nullptr);
    if (result.u.lVal != 1) state.SkipWithError("PortInit failed");
    for (auto _ : state) {
        VmObject_Invoke(obj, 0x60030018, VM_METHOD, &arg, 1, &result, nullptr);
        if (result.u.lVal != 1) state.SkipWithError("GetMeterID failed");
    }
    VmValue_Clear(&arg);
    VmObject_Release(obj);
}
BENCHMARK(Invoke_GetMeterID_RoundTrip)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
