// The built libKolvex.so, loaded as a host loads it.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(SharedLibrary, LoadsAndAnswersThroughItsExports) {
    void* lib = dlopen(KOLVEX_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using Version = int32_t (*)();
    using Index = int32_t (*)(uint32_t, int32_t);
    using Hex = int32_t (*)(const char*, unsigned char*);
    auto version = reinterpret_cast<Version>(dlsym(lib, "GetDLLVersion"));
    auto index = reinterpret_cast<Index>(dlsym(lib, "Index_Fehlertext"));
    auto hex = reinterpret_cast<Hex>(dlsym(lib, "Asciihex_Bin"));
    ASSERT_TRUE(version && index && hex);
    EXPECT_EQ(version(), 6);
    EXPECT_EQ(index(8, 0), 4);
    unsigned char out[2] = {};
    EXPECT_EQ(hex("E50A", out), 2);
    EXPECT_EQ(out[0], 0xE5);
    EXPECT_EQ(dlsym(lib, "WriteBlock"), nullptr) << "internal functions stay hidden";
    EXPECT_EQ(dlclose(lib), 0);
}

}  // namespace
