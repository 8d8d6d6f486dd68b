// CollectorMetrics on a registry of its own: the series of a source that leaves the configuration
// go, and the alert counters add what each output counted since the last look, across outputs
// replaced by a reload (Bot API: a fake server on 127.0.0.1).

#include <gtest/gtest.h>

#include <prometheus/text_serializer.h>

#include <sstream>

#include "collector_metrics.h"
#include "support/fake_http_server.h"

namespace qv::collector {
namespace {

using namespace std::chrono_literals;

// The registry is collected at the moment of the call, so a text kept in a variable does not
// follow later updates; the tests call this again after each change they want to see.
std::string text_of(prometheus::Registry& registry) {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, registry.Collect());
    return out.str();
}

// Returns nullopt for a series that is not in the text, which the tests must tell apart from a
// series present with the value 0.
std::optional<double> sample(const std::string& body, const std::string& series) {
    std::istringstream in(body);
    // The space after the series name makes the match end where the labels end, so a longer name
    // with the same beginning does not match. HELP and TYPE lines start with "#" and are passed
    // over for the same reason.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    return std::nullopt;
}

TEST(CollectorMetrics, ASourceThatLeavesLosesItsSeriesAndOneThatStaysKeepsItsCounts) {
    prometheus::Registry registry;
    CollectorMetrics metrics(registry);
    // Naming a source is enough to give it counters at 0, as the stored count of "b" shows below.
    // Gauges such as lag and free bytes have no series until a value is set.
    metrics.keep_sources({"a", "b"});
    metrics.add_file_read("a");
    metrics.add_stored("a", 5, 1, 2);
    metrics.set_lag("a", 42.5);
    metrics.set_space("a", 5e9, 12345);
    metrics.set_state_warnings("a", 2);
    metrics.add_read_failure("b");
    std::string text = text_of(registry);
    EXPECT_EQ(sample(text, R"(quorvelmar_source_events_stored_total{source="a"})"), 5.0) << text;
    EXPECT_EQ(sample(text, R"(quorvelmar_source_catalogue_matches_total{source="a"})"), 2.0) << text;
    EXPECT_EQ(sample(text, R"(quorvelmar_source_lag_seconds{source="a"})"), 42.5) << text;
    EXPECT_EQ(sample(text, R"(quorvelmar_source_events_stored_total{source="b"})"), 0.0) << text;
    EXPECT_FALSE(sample(text, R"(quorvelmar_source_lag_seconds{source="b"})")) << text;
    EXPECT_EQ(sample(text, R"(quorvelmar_source_free_bytes{source="a"})"), 5e9) << text;
    EXPECT_EQ(sample(text, R"(quorvelmar_source_files{source="a"})"), 12345.0) << text;
    EXPECT_FALSE(sample(text, R"(quorvelmar_source_free_bytes{source="b"})")) << text;
    EXPECT_EQ(sample(text, R"(quorvelmar_source_state_warnings{source="a"})"), 2.0) << text;
    EXPECT_FALSE(sample(text, R"(quorvelmar_source_state_warnings{source="b"})")) << "absent until the first pass";
    // Setting 0 keeps the series and writes 0, which differs from the absent series of "b", whose
    // state was never set.
    metrics.set_state_warnings("a", 0);
    EXPECT_EQ(sample(text_of(registry), R"(quorvelmar_source_state_warnings{source="a"})"), 0.0) << "the state ended";

    // "b" is in both lists, so its one read failure must survive the change, while "c" is new and
    // starts at 0. For "a" the label itself is searched, so a leftover in any series would be
    // found.
    metrics.keep_sources({"b", "c"});
    text = text_of(registry);
    EXPECT_EQ(text.find(R"(source="a")"), std::string::npos) << text;
    EXPECT_EQ(sample(text, R"(quorvelmar_source_read_failures_total{source="b"})"), 1.0) << text;
    EXPECT_EQ(sample(text, R"(quorvelmar_source_files_read_total{source="c"})"), 0.0) << text;
}

TEST(CollectorMetrics, AlertCountsAreAddedOnceAcrossLooksAndReplacedOutputs) {
    test::FakeHttpServer bot;
    bot.set_response("/bot1:T/sendMessage", test::FakeResponse::json(R"({"ok": true, "result": {}})"));
    const Json alerting{{"telegram",
                         {{"enabled", true}, {"bot_token", "1:T"}, {"chat_id", "7"}, {"api_base_url", bot.url()},
                          {"max_alerts_per_hour", 2}}}};
    const auto settings = outputs::parse_alerting_settings(&alerting);
    prometheus::Registry registry;
    CollectorMetrics metrics(registry);
    const std::string delivered_series = R"(quorvelmar_alerts_delivered_total{output="telegram"})";
    // The fallback of -1 keeps a missing series from passing as a count of 0.
    auto delivered = [&] { return sample(text_of(registry), delivered_series).value_or(-1); };
    // The reason also serves as the key, so "one", "two" and "three" are findings with different
    // keys though rule and type are the same.
    auto finding = [](const std::string& reason) {
        Finding f;
        f.rule = "extension_storm";
        f.type = "ransomware";
        f.severity = Severity::high;
        f.reason = reason;
        f.key = reason;
        return std::vector<Finding>{f};
    };

    // This dispatcher lives to the end of the test, so the second one cannot get the same address,
    // and observe_outputs is given two distinct pointers.
    auto first = std::make_unique<outputs::AlertDispatcher>(settings);
    auto one = finding("one");
    first->publish(one);
    // Each report is taken only after the dispatcher is idle; earlier, a delivery still under way
    // could be missing from the counts.
    ASSERT_TRUE(first->wait_until_idle(10s));
    metrics.observe_outputs(first.get(), first->report());
    metrics.observe_outputs(first.get(), first->report());  // looked at twice, counted once
    EXPECT_EQ(delivered(), 1);
    auto two = finding("two");
    auto three = finding("three");  // beyond the cap of 2
    first->publish(two);
    first->publish(three);
    ASSERT_TRUE(first->wait_until_idle(10s));
    // The dispatcher's own total is now 2, of which 1 was added at the earlier look. Only the
    // difference of 1 may be added, so the series reads 2 and not 3.
    metrics.observe_outputs(first.get(), first->report());
    EXPECT_EQ(delivered(), 2);

    // A reload: the new outputs count from zero.
    auto second = std::make_unique<outputs::AlertDispatcher>(settings);
    // The new dispatcher has its own hourly cap, so "three" goes through here. Its total of 1 is
    // lower than the 2 last seen from the first one and must be added whole: 2 + 1 = 3.
    second->publish(three);
    ASSERT_TRUE(second->wait_until_idle(10s));
    metrics.observe_outputs(second.get(), second->report());
    EXPECT_EQ(delivered(), 3);
    const std::string text = text_of(registry);
    // Queued are "one" and "two" at the first dispatcher and "three" at the second. The "three"
    // that met the cap was never queued, so it counts as refused and not as dropped, and the bot
    // sees 3 requests.
    EXPECT_EQ(sample(text, R"(quorvelmar_alerts_queued_total{output="telegram"})"), 3.0) << text;
    EXPECT_EQ(sample(text, R"(quorvelmar_alerts_dropped_total{output="telegram"})"), 0.0) << text;
    EXPECT_EQ(sample(text, R"(quorvelmar_alerts_refused_total{output="telegram",reason="hourly_cap"})"), 1.0) << text;
    EXPECT_EQ(bot.requests_to("/bot1:T/sendMessage").size(), 3u);
}

TEST(CollectorMetrics, CycleOverrunFollowsTheLastCycle) {
    prometheus::Registry registry;
    CollectorMetrics metrics(registry);
    // The limit itself is no overrun: 10 s of 10 gives 0, 12 s of 10 gives 1. With an interval of
    // 0 even 0.001 s is too long. The third row also shows that the mark goes away after a cycle
    // that kept its time.
    const struct {
        double seconds, interval, overran;
    } cycles[] = {{0.5, 10, 0}, {12, 10, 1}, {10, 10, 0}, {0.001, 0, 1}};
    for (const auto& c : cycles) {
        metrics.observe_cycle(c.seconds, c.interval);
        EXPECT_EQ(sample(text_of(registry), "quorvelmar_cycle_overran"), c.overran) << c.seconds << " of " << c.interval;
    }
    const std::string text = text_of(registry);
    EXPECT_EQ(sample(text, "quorvelmar_cycle_duration_seconds_count"), 4.0) << text;
    // Histogram buckets are cumulative: the one up to 1 s holds the cycles of 0.5 s and 0.001 s,
    // while those of 10 s and 12 s fall only in higher ones.
    EXPECT_EQ(sample(text, R"(quorvelmar_cycle_duration_seconds_bucket{le="1"})"), 2.0) << text;
}

}  // namespace
}  // namespace qv::collector
