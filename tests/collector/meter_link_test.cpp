// The reading the meter link makes of checked M-Bus telegrams and of read-outs.
#include "meter_link.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace velmor::collector {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string Hex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const std::uint8_t b : bytes) out += {digits[b >> 4], digits[b & 15]};
    return out;
}

Bytes Frame(const Bytes& data) {
    const auto l = static_cast<std::uint8_t>(data.size() + 3);
    Bytes f(data.size() + 9);
    f[0] = f[3] = 0x68;
    f[1] = f[2] = l;
    f[4] = 0x08;
    f[5] = 5;
    f[6] = 0x72;
    std::copy(data.begin(), data.end(), f.begin() + 7);
    f[f.size() - 2] = static_cast<std::uint8_t>(std::accumulate(f.begin() + 4, f.end() - 2, 0u));
    f[f.size() - 1] = 0x16;
    return f;
}

// Identification 12345678, KAM, version 1, medium 04, the access number and status given,
// then the records.
Bytes Telegram(std::uint8_t access, std::uint8_t status, const Bytes& records) {
    Bytes d{0x78, 0x56, 0x34, 0x12, 0x2D, 0x2C, 0x01, 0x04, access, status, 0x00, 0x00};
    d.insert(d.end(), records.begin(), records.end());
    return Frame(d);
}

TEST(MeterLink, TelegramsMakeOneReading) {
    // Energy 1000 Wh and more records follow; then energy 2000 Wh of storage 1.
    const std::vector<Bytes> frames = {
        Telegram(1, 0x10, {0x04, 0x03, 0xE8, 0x03, 0x00, 0x00, 0x1F}),
        Telegram(2, 0x08, {0x44, 0x03, 0xD0, 0x07, 0x00, 0x00}),
    };
    Reading reading;
    DecodeMbus(frames, reading);
    EXPECT_EQ(reading.kind, "mbus");
    EXPECT_EQ(reading.raw, Hex(frames[0]) + " " + Hex(frames[1])) << "the frames as they came";
    EXPECT_EQ(reading.identification, "12345678 KAM v1 medium 04");
    EXPECT_EQ(reading.marks, "permanent-error temporary-error");
    ASSERT_EQ(reading.records.size(), 2u);
    EXPECT_EQ(reading.records[0].value, 1000);
    EXPECT_EQ(reading.records[1].value, 2000);
    EXPECT_EQ(reading.records[1].storage, 1u);
    EXPECT_EQ(reading.decodeErrors, 0);
    const std::string& doc = reading.decodedJson;
    EXPECT_TRUE(doc.ends_with(", \"telegrams\": 2}")) << doc;
    EXPECT_NE(doc.find("\"more_records_follow\": false"), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"access_number\": 1,"), std::string::npos) << "the first one's header";
    // Each record shows its own bytes, the second one's from the second telegram.
    EXPECT_NE(doc.find("\"raw\": \"0403E8030000\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"raw\": \"4403D0070000\""), std::string::npos) << doc;

    Reading one;
    DecodeMbus({frames[1]}, one);
    EXPECT_EQ(one.decodedJson.find("telegrams"), std::string::npos);
    EXPECT_EQ(one.marks, "permanent-error");
}

// A read-out as received: identification, STX, the data sets, "!", ETX and the block check.
std::string ReadOut(const std::string& data) {
    std::string body = data + "\x03";
    char bcc = 0;
    for (const char c : body) bcc = static_cast<char>(bcc ^ c);
    return "/ABC5 meter\r\n\x02" + body + bcc;
}

TEST(MeterLink, AReadOutMakesOneRowAValueAndNeedsItsEndMark) {
    const std::string received = ReadOut("1.8.0(001234.5*kWh)\r\nC.1(12345678)\r\n!\r\n");
    Reading reading;
    EXPECT_TRUE(DecodeReadOut(received, reading));
    EXPECT_EQ(reading.kind, "iec62056-21");
    EXPECT_EQ(reading.raw, received) << "kept as it came";
    EXPECT_EQ(reading.decodeErrors, 0);
    ASSERT_EQ(reading.records.size(), 2u);
    EXPECT_EQ(reading.records[0].address, "1.8.0");
    EXPECT_EQ(reading.records[0].value, 1234.5);
    EXPECT_EQ(reading.records[0].text, "001234.5");
    EXPECT_EQ(reading.records[0].unit, "kWh");
    EXPECT_EQ(reading.records[1].address, "C.1");
    EXPECT_EQ(reading.records[1].text, "12345678");

    Reading cut;
    EXPECT_FALSE(DecodeReadOut(ReadOut("1.8.0(001234.5*kWh)\r\n"), cut));
    EXPECT_EQ(cut.records.size(), 1u) << "what came is decoded all the same";
}

}  // namespace
}  // namespace velmor::collector
