// The line protocol's escaping and a reading's points, and the store's queue for a second sink.
#include "influx_line.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace velmor::collector {
namespace {

TEST(LineProtocol, EscapesEachPartByItsOwnRules) {
    // One text and its three renderings: as a measurement, as a tag's key or value, and as a
    // quoted string field.
    struct Case {
        const char* text;
        const char* measurement;
        const char* key;
        const char* string;
    };
    // Commas and spaces get a backslash in measurements and keys, the equals sign in keys alone;
    // strings escape quotes and backslashes. Control characters turn into spaces first, since a
    // raw newline would end the point, and are then escaped like other spaces. The degree sign's
    // UTF-8 bytes pass unchanged. Its literal is split because a C directly after \xB0 would be
    // read as another hex digit.
    for (const Case c : {
             Case{"meter", "meter", "meter", "\"meter\""},
             Case{"a b", "a\\ b", "a\\ b", "\"a b\""},
             Case{"a,b", "a\\,b", "a\\,b", "\"a,b\""},
             Case{"a=b", "a=b", "a\\=b", "\"a=b\""},
             Case{"say \"hi\"", "say\\ \"hi\"", "say\\ \"hi\"", "\"say \\\"hi\\\"\""},
             Case{"end\\", "end\\\\", "end\\\\", "\"end\\\\\""},
             Case{"two\nlines", "two\\ lines", "two\\ lines", "\"two lines\""},
             Case{"tab\tbell\a", "tab\\ bell\\ ", "tab\\ bell\\ ", "\"tab bell \""},
             Case{"m^3 \xC2\xB0"
                  "C",
                  "m^3\\ \xC2\xB0"
                  "C",
                  "m^3\\ \xC2\xB0"
                  "C",
                  "\"m^3 \xC2\xB0"
                  "C\""},
         }) {
        EXPECT_EQ(LineMeasurement(c.text), c.measurement) << c.text;
        EXPECT_EQ(LineKey(c.text), c.key) << c.text;
        EXPECT_EQ(LineString(c.text), c.string) << c.text;
    }
}

TEST(LineProtocol, OnePointPerValueWithItsTagsAndTheReadingsTime) {
    Reading r;
    r.bus = "main bus";
    r.meter = "heat,1";
    // Nineteen significant digits are more than a double can hold, so a timestamp that took a
    // detour through floating point would come out changed.
    r.time = std::chrono::system_clock::time_point(
        std::chrono::nanoseconds(1'800'000'000'123'456'789LL));
    r.identification = "12345678 KAM v1 medium 04";
    r.records.push_back({"", "Energy", 37351.0, "", "kWh", 0, 0, 0, "instantaneous"});
    r.records.push_back({"", "Volume", 561.08, "", "m^3", 1, 2, 0, "maximum"});
    r.records.push_back({"", "Fabrication no", std::nullopt, "A1 \"x\"", "", 0, 0, 0, ""});
    // Neither a number nor a text, so there is nothing to write and the expected lines have no
    // "Empty".
    r.records.push_back({"", "Empty", std::nullopt, "", "", 0, 0, 0, ""});
    r.records.push_back({"1.8.0", "Energy", 5.0, "", "kWh", 0, 0, 3, ""});
    // This record and the next repeat the tags and time of the first. InfluxDB would take them as
    // one point and keep the last value, so repeats get index=1 and index=2 while the first stays
    // without. The 1.8.0 record is no repeat, because its address and subunit set it apart.
    r.records.push_back({"", "Energy", 1.0, "", "kWh", 0, 0, 0, "instantaneous"});
    r.records.push_back({"", "Energy", 2.0, "", "kWh", 0, 0, 0, "instantaneous"});
    // The line protocol has no notation for infinity, so this value is left out as well.
    r.records.push_back(
        {"", "Broken", std::numeric_limits<double>::infinity(), "", "", 0, 0, 0, ""});
    const std::string tags =
        "meter,collector=c1,bus=main\\ bus,meter=heat\\,1,"
        "identification=12345678\\ KAM\\ v1\\ medium\\ 04";
    // Eight records give six points. An empty address, unit or function leaves its tag out,
    // because the protocol allows no empty tag value. Storage and tariff are written even when
    // zero, the subunit here just for the record that has one.
    EXPECT_EQ(LinePoints("meter", "c1", r),
              tags +
                  ",quantity=Energy,unit=kWh,function=instantaneous,storage=0,tariff=0"
                  " value=37351 1800000000123456789\n" +
                  tags +
                  ",quantity=Volume,unit=m^3,function=maximum,storage=1,tariff=2"
                  " value=561.08 1800000000123456789\n" +
                  tags +
                  ",quantity=Fabrication\\ no,storage=0,tariff=0 text=\"A1 \\\"x\\\"\""
                  " 1800000000123456789\n" +
                  tags +
                  ",address=1.8.0,quantity=Energy,unit=kWh,storage=0,tariff=0,subunit=3"
                  " value=5 1800000000123456789\n" +
                  tags +
                  ",quantity=Energy,unit=kWh,function=instantaneous,storage=0,tariff=0,index=1"
                  " value=1 1800000000123456789\n" +
                  tags +
                  ",quantity=Energy,unit=kWh,function=instantaneous,storage=0,tariff=0,index=2"
                  " value=2 1800000000123456789\n");
}

class SinkQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the six X's, so this has to be a writable array.
        // If it fails, the fatal assertion keeps gtest from running the test's body.
        char tmpl[] = "/tmp/velmor-sink-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    static Reading Sample(const std::string& meter, int second) {
        Reading r;
        r.bus = "b";
        r.meter = meter;
        r.kind = "mbus";
        // The time becomes the last part of the reading's id, so distinct seconds keep the ids of
        // one meter apart.
        r.time = std::chrono::system_clock::from_time_t(1'800'000'000 + second);
        r.decodedJson = "{}";
        r.records.push_back({"", "Energy", 1.5, "", "Wh", 0, 0, 0, "instantaneous"});
        return r;
    }
    std::string dir_;
};

TEST_F(SinkQueueTest, EachSinkDrainsItsOwnQueueAndKeepsItAcrossARestart) {
    const std::string path = dir_ + "/s.db";
    // Puts the id in front of the payload, which lets the test see the id the store passed to the
    // renderer.
    const auto render = [](const std::string& id, const Reading& r) {
        return id + "|" + LinePoints("meter", "c", r);
    };
    {
        // The block ends this store's life before the same path is opened again below, so what the
        // second store finds must have come from the file.
        Store store(path, "c", std::string("t/{meter}"));
        Outbox& queue = store.AttachSink("influx", render);
        int added = 0;
        queue.SetAddedCallback([&] { ++added; });
        // Even numbers go to m0 and odd ones to m1; the callback has to fire once per reading.
        for (int i = 0; i < 5; ++i) store.AddReading(Sample(i % 2 ? "m1" : "m0", i));
        EXPECT_EQ(added, 5);
        EXPECT_EQ(queue.Size(), 5u);
        EXPECT_EQ(store.Size(), 5u);
        // The broker's deliveries leave the sink's queue alone, and the other way round.
        std::vector<std::int64_t> broker;
        for (const auto& m : store.Peek(10)) broker.push_back(m.sequence);
        store.DeliveredAll(broker);
        EXPECT_EQ(queue.Size(), 5u);
        const auto first = queue.Peek(2);
        ASSERT_EQ(first.size(), 2u);
        EXPECT_EQ(first[0].readingId, "c/b/m0/1800000000000000000");
        EXPECT_EQ(first[0].topic, "m0");
        // Rendering with an empty id gives text that starts with the bar. substr(1) takes the bar
        // off, and the expected text puts the real id and a bar in its place.
        EXPECT_EQ(first[0].payload,
                  first[0].readingId + "|" + render("", Sample("m0", 0)).substr(1));
        // Takes readings 0 and 1 off the queue, leaving 2, 3 and 4 for the reopened store.
        queue.DeliveredAll({first[0].sequence, first[1].sequence});
        EXPECT_THROW(store.AttachSink("influx", render), StoreError);
    }
    Store again(path, "c", std::nullopt);
    Outbox& queue = again.AttachSink("influx", render);
    const auto rest = queue.Peek(10);
    ASSERT_EQ(rest.size(), 3u);
    EXPECT_LT(rest[0].sequence, rest[1].sequence);
    // Reading 2, at second 1'800'000'002, now heads the queue: the two delivered ones did not come
    // back, and the order was kept.
    EXPECT_EQ(rest[0].readingId, "c/b/m0/1800000002000000000");
    // A sink under a new name starts empty and does not take over the three readings still waiting
    // for "influx".
    EXPECT_EQ(again.AttachSink("other", render).Size(), 0u);
}

}  // namespace
}  // namespace velmor::collector
