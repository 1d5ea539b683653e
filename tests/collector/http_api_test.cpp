#include "http_api.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "value_key.hpp"

namespace velmor::collector {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

RecordRow Rec(const char* quantity, double value, const char* unit, std::uint64_t storage = 0,
              std::uint32_t tariff = 0, const char* function = "instantaneous") {
    RecordRow r;
    r.quantity = quantity;
    r.value = value;
    r.unit = unit;
    r.storage = storage;
    r.tariff = tariff;
    r.function = function;
    return r;
}

TEST(ValueKey, TheStateMessagesRuleForStoredRecords) {
    struct Case {
        RecordRow record;
        const char* key;
    };
    RecordRow readOut;
    readOut.address = "1.8.0";
    readOut.unit = "kWh";
    RecordRow bare;
    for (const Case& c :
         {Case{Rec("energy", 1, "kWh"), "energy_kwh"}, Case{Rec("volume", 1, "m³"), "volume_m3"},
          Case{Rec("flow temperature", 1, "°C"), "flow_temperature_c"},
          Case{Rec("volume flow", 1, "m³/h"), "volume_flow_m3_h"},
          Case{Rec("power", 1, "W", 0, 0, "maximum"), "power_w_max"},
          Case{Rec("power", 1, "W", 0, 0, "value during error state"), "power_w_error"},
          Case{Rec("energy", 1, "kWh", 1, 2), "energy_kwh_s1_t2"},
          Case{Rec("cold / warm temperature limit", 1, "°C"), "cold_warm_temperature_limit_c"},
          Case{Rec("relative humidity", 1, "%RH"), "relative_humidity_pct"},
          Case{readOut, "1_8_0_kwh"}, Case{bare, "value"}}) {
        EXPECT_EQ(ValueKey(c.record), c.key);
    }
}

TEST(ValueKey, EachNumericValueOnceUnderItsOwnKey) {
    RecordRow text = Rec("model", 0, "");
    text.value.reset();
    const auto values = MeterValues(
        {Rec("energy", 1, "kWh"), text, Rec("energy", 2, "kWh"), Rec("volume", 3, "m³")});
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].key, "energy_kwh");
    EXPECT_EQ(values[1].key, "energy_kwh_2");
    EXPECT_EQ(values[1].value, 2);
    EXPECT_EQ(values[2].unit, "m³");
    // As the state message has them: Wh in kWh, who the meter is left out, renames applied.
    const auto named = MeterValues({Rec("energy", 37351000, "Wh"), Rec("fabrication number", 7, ""),
                                    Rec("volume", 561.08, "m³")},
                                   {{"volume_m3", "water"}});
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0].key, "energy_kwh");
    EXPECT_DOUBLE_EQ(named[0].value, 37351);
    EXPECT_EQ(named[0].unit, "kWh");
    EXPECT_EQ(named[1].key, "water");
}

TEST(RequestHead, PathAndQueryDecoded) {
    const auto r = ParseRequestHead(
        "GET /api/meters/heat%201/readings?since=24h&key=energy_kwh&x=a+b&since=1h HTTP/1.1\r\n"
        "Host: x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "GET");
    EXPECT_EQ(r->path, "/api/meters/heat 1/readings");
    EXPECT_EQ(r->query.at("since"), "24h");  // the first counts
    EXPECT_EQ(r->query.at("key"), "energy_kwh");
    EXPECT_EQ(r->query.at("x"), "a b");
    for (const char* bad :
         {"GET /a%2 HTTP/1.1", "GET /a%zz HTTP/1.1", "GET /a%00 HTTP/1.1", "GET /?a=%4 HTTP/1.1",
          "GET /?a=%00 HTTP/1.1", "GET * HTTP/1.1", "GET http://x/ HTTP/1.1", "GET  HTTP/1.1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseRequestHead(bad));
    }
    EXPECT_EQ(ParseQuery("&&a&=b&c=")->size(), 3u);
}

TEST(HttpAnswer, OnlyGetAndHeadReachTheHandler) {
    int calls = 0;
    const HttpHandler handler = [&](const HttpRequest& r) -> std::optional<HttpReply> {
        ++calls;
        if (r.path != "/") return std::nullopt;
        return HttpReply{200, "text/html", "<p>"};
    };
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE"}) {
        const std::string answer = HttpAnswer(std::string(method) + " / HTTP/1.1", handler);
        EXPECT_EQ(answer.rfind("HTTP/1.1 405 ", 0), 0u) << method;
        EXPECT_NE(answer.find("Allow: GET, HEAD\r\n"), std::string::npos);
    }
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(HttpAnswer("GET /nothing HTTP/1.1", handler).rfind("HTTP/1.1 404 ", 0), 0u);
    const std::string head = HttpAnswer("HEAD / HTTP/1.1", handler);
    EXPECT_NE(head.find("Content-Length: 3\r\n"), std::string::npos);
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

TEST(MetricsValues, LastValuesAsGaugesAndRemovedMetersForgotten) {
    Metrics metrics;
    const auto now = std::chrono::system_clock::now();
    metrics.Retain({{"b", "heat"}, {"b", "water"}, {"b", "gone"}}, {"b"});
    metrics.ExchangeDone("b", "heat", true, 10ms, now);
    metrics.ReadingStored("b", "heat", now, "12345678 KAM",
                          {{"energy_kwh", "kWh", 37351}, {"volume_m3", "m³", 561.08}});
    metrics.ExchangeDone("b", "gone", true, 10ms, now);
    metrics.ExchangeDone("b", "water", true, 10ms, now - 1h);
    metrics.ExchangeDone("b", "water", false, 10ms, now);
    std::string text = metrics.Render();
    EXPECT_NE(text.find("velmor_meter_value{bus=\"b\",meter=\"heat\",key=\"energy_kwh\","
                        "unit=\"kWh\"} 37351\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("key=\"volume_m3\",unit=\"m³\"} 561.08\n"), std::string::npos);
    EXPECT_NE(text.find("meter=\"gone\""), std::string::npos);

    // A reload without "gone": it leaves every family; the others keep their counts.
    metrics.Retain({{"b", "heat"}, {"b", "water"}, {"b", "new"}}, {"b"});
    text = metrics.Render();
    EXPECT_EQ(text.find("meter=\"gone\""), std::string::npos) << text;
    EXPECT_NE(text.find("velmor_readings_total{bus=\"b\",meter=\"heat\"} 1\n"), std::string::npos);

    const auto views = metrics.Meters();
    ASSERT_EQ(views.size(), 3u);
    const auto at = std::chrono::duration<double>(now.time_since_epoch()).count();
    EXPECT_EQ(views[0].meter, "heat");
    EXPECT_EQ(views[0].state, "ok");
    EXPECT_EQ(views[0].identification, "12345678 KAM");
    EXPECT_EQ(views[1].meter, "new");
    EXPECT_EQ(views[1].state, "waiting");
    EXPECT_EQ(views[2].state, "failing");
    EXPECT_DOUBLE_EQ(views[2].since, at);
    metrics.ExchangeDone("b", "water", false, 10ms, now + 1h);
    metrics.MeterStale("b", "water", true);
    EXPECT_EQ(metrics.Meters()[2].state, "stale");
    EXPECT_DOUBLE_EQ(metrics.Meters()[2].since, at);  // since the first failure
}

class HttpApiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmor-http-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    Json Get(HttpApi& api, const std::string& target, int status = 200) {
        const auto r = ParseRequestHead("GET " + target + " HTTP/1.1");
        EXPECT_TRUE(r);
        const auto reply = api.Handle(*r);
        EXPECT_TRUE(reply) << target;
        if (!reply) return {};
        EXPECT_EQ(reply->status, status) << reply->body;
        EXPECT_EQ(reply->contentType, "application/json; charset=utf-8");
        return Json::parse(reply->body);
    }

    std::string dir_;
};

TEST_F(HttpApiTest, MetersAndTheirReadingsFromAReadOnlyStore) {
    Store store(dir_ + "/r.db", "c", std::nullopt);
    const auto t0 = std::chrono::system_clock::now() - 2h;
    for (int i = 0; i < 5; ++i) {
        Reading r;
        r.bus = "b";
        r.meter = "heat";
        r.kind = "mbus";
        r.time = t0 + i * 10min;
        r.records = {Rec("energy", 100.0 + i, "kWh"), Rec("volume", 1.5 * i, "m³")};
        store.AddReading(r);
    }
    Store reader(dir_ + "/r.db", "", std::nullopt, StoreAccess::readOnly);
    Metrics metrics;
    metrics.Retain({{"b", "heat"}}, {"b"});
    metrics.ExchangeDone("b", "heat", true, 1ms, t0 + 40min);
    metrics.ReadingStored("b", "heat", t0 + 40min, "12345678", {{"energy_kwh", "kWh", 104}});
    HttpApi api(metrics, &reader, "c");

    const Json meters = Get(api, "/api/meters");
    ASSERT_EQ(meters["meters"].size(), 1u);
    EXPECT_EQ(meters["meters"][0]["name"], "heat");
    EXPECT_EQ(meters["meters"][0]["state"], "ok");
    EXPECT_EQ(meters["meters"][0]["stale"], false);
    EXPECT_EQ(meters["meters"][0]["identification"], "12345678");
    EXPECT_EQ(meters["meters"][0]["values"]["energy_kwh"], 104);
    EXPECT_EQ(meters["meters"][0]["units"]["energy_kwh"], "kWh");
    EXPECT_EQ(meters["meters"][0]["last_reading"], IsoTime(t0 + 40min));
    EXPECT_EQ(meters["buses"][0]["name"], "b");

    Json all = Get(api, "/api/meters/heat/readings");
    ASSERT_EQ(all["readings"].size(), 5u);
    EXPECT_EQ(all["more"], false);
    EXPECT_EQ(all["readings"][4]["values"]["energy_kwh"], 104);
    EXPECT_EQ(all["readings"][4]["values"]["volume_m3"], 6);
    EXPECT_EQ(all["readings"][0]["time"], IsoTime(t0));

    // since is inclusive, until exclusive; key= keeps one value.
    Json some = Get(api, "/api/meters/heat/readings?since=" + IsoTime(t0 + 10min) +
                             "&until=" + IsoTime(t0 + 30min) + "&key=volume_m3");
    ASSERT_EQ(some["readings"].size(), 2u);
    EXPECT_EQ(some["readings"][0]["values"].size(), 1u);
    EXPECT_EQ(some["readings"][1]["values"]["volume_m3"], 3);

    EXPECT_TRUE(Get(api, "/api/meters/other/readings")["readings"].empty());
    EXPECT_TRUE(Get(api, "/api/meters/heat/readings?since=yesterday", 400).contains("error"));
    EXPECT_TRUE(Get(api, "/api/meters/heat/readings?until=x", 400).contains("error"));
    for (const char* none : {"/api/meters/a/b/readings", "/api/meters//readings", "/api",
                             "/api/meters/heat", "/index.html"})
        EXPECT_FALSE(api.Handle(*ParseRequestHead(std::string("GET ") + none + " HTTP/1.1")))
            << none;
    const auto page = api.Handle(*ParseRequestHead("GET / HTTP/1.1"));
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<script src=\"status.js\">"), std::string::npos);
    // Nothing from elsewhere: no address with a scheme or host in the page or its script.
    // (The SVG namespace's name is no address to load.)
    for (std::string text : {std::string(kStatusPageHtml), std::string(kStatusPageScript)}) {
        for (std::size_t at; (at = text.find("'http://www.w3.org/2000/svg'")) != std::string::npos;)
            text.erase(at, 28);
        for (const char* outside : {"http://", "https://", "//cdn", "@import"})
            EXPECT_EQ(text.find(outside), std::string::npos) << outside;
    }
}

TEST_F(HttpApiTest, ReadingsAreBounded) {
    Store store(dir_ + "/r.db", "c", std::nullopt);
    const auto t0 = std::chrono::system_clock::now() - 24h;
    for (std::size_t i = 0; i < 7; ++i) {
        Reading r;
        r.bus = "b";
        r.meter = "m";
        r.kind = "mbus";
        r.time = t0 + i * 1min;
        r.records = {Rec("energy", static_cast<double>(i), "kWh"), Rec("volume", 1, "m³")};
        if (i == 3) r.records.clear();  // a reading with no records still counts
        store.AddReading(r);
    }
    bool more = false;
    auto rows = store.ReadingValues("m", t0, t0 + 1h, 4, &more);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_TRUE(more);
    EXPECT_TRUE(rows[3].records.empty());
    EXPECT_EQ(rows[2].records.size(), 2u);
    rows = store.ReadingValues("m", t0 + 4min, t0 + 1h, 4, &more);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_FALSE(more);
    EXPECT_EQ(*rows[0].records[0].value, 4);
    EXPECT_EQ(rows[0].time, t0 + 4min);
}

}  // namespace
}  // namespace velmor::collector
