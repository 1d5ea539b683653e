// The Windows-1252 texts of a form as a desktop window shows them.
#include <gtest/gtest.h>

#include <string>

#include "platform/native_window.hpp"

namespace {

TEST(Cp1252ToUtf8, MapsEveryByteToOneCharacter) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"empfangen: 53 52 \r\n", "empfangen: 53 52 \r\n"},
        {"\xC4\xD6\xDC\xE4\xF6\xFC\xDF",
         "\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"},
        {"\x80", "\xE2\x82\xAC"},          // euro sign
        {"\x9F", "\xC5\xB8"},              // Y with diaeresis
        {"\x81\x8D", "\xC2\x81\xC2\x8D"},  // undefined in the code page: the C1 controls
        {std::string("a\0b", 3),
         "a\xE2\x90\x80"
         "b"},
        {"\xFF", "\xC3\xBF"},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::Cp1252ToUtf8(c.in), c.out) << c.in;
}

}  // namespace
