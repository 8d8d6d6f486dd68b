// The syslog output against a real rsyslogd on 127.0.0.1: findings go through the settings parse,
// the dispatcher and its queue, over UDP, TCP (octet counting) and TLS (verified against a CA made
// for the test), and every received message is read field by field (RFC 5424 and CEF), beside
// rsyslog's own parse of it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "quorvelmar/json.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/outputs/dispatcher.h"
#include "quorvelmar/outputs/output_settings.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/rsyslog_receiver.h"
#include "support/syslog_message.h"
#include "support/test_certificates.h"

namespace qv::outputs {
namespace {

using namespace std::chrono_literals;
using test::RsyslogReceiver;

constexpr auto kWait = 30s;  // generous: the machine may be loaded
constexpr const char* kSdId = "quorvelmar@32473";

// 2026-03-04T05:06:07.123456Z and a second later.
constexpr std::int64_t kFirstMicros = 1772600767123456;
constexpr std::int64_t kLastMicros = kFirstMicros + 1'000'000;

// A finding whose texts hold every character the formats must escape.
Finding hostile_finding() {
    Finding f;
    f.rule = "extension_storm";
    f.severity = Severity::critical;
    f.type = "ransomware";
    f.reason = R"(37 files renamed to *.wncry by CORP\eve "x"] a|b=c)";
    f.source = "svm1 audit";
    f.svm = "vs1";
    f.volume = "vol]data";
    f.actor = R"(CORP\eve "x")";
    f.client_ip = "10.0.0.5";
    f.files = {R"(/d/a]b"c\d.wncry)", "/d/e|f=g\nh.wncry"};
    f.file_count = 37;
    f.event_count = 74;
    f.first_event = Instant{kFirstMicros};
    f.last_event = Instant{kLastMicros};
    f.finding_id = 42;
    f.key = "extension_storm|CORP\\eve";
    return f;
}

Finding plain_finding(std::string rule, Severity severity, std::string reason) {
    Finding f;
    f.rule = std::move(rule);
    f.severity = severity;
    f.type = "suspicious_activity";
    f.reason = std::move(reason);
    f.source = "svm1";
    f.key = f.rule + ":" + f.reason;
    return f;
}

std::string transport_name(RsyslogReceiver::Transport t) {
    return t == RsyslogReceiver::udp ? "udp" : t == RsyslogReceiver::tcp ? "tcp" : "tls";
}

// One syslog output to `receiver`; `extra` keys are merged into its entry.
Json syslog_entry(const RsyslogReceiver& receiver, RsyslogReceiver::Transport transport, Json extra = Json::object()) {
    Json entry = {{"type", "syslog"}, {"name", "siem"}, {"address", receiver.address()},
                  {"transport", transport_name(transport)}, {"min_severity", "info"},
                  {"max_alerts_per_hour", 1e6}, {"rate_limit_minutes", 0}};
    if (transport == RsyslogReceiver::tls) entry["ca_file"] = test::test_certificates().ca.string();
    for (const auto& [k, v] : extra.items()) entry[k] = v;
    return entry;
}

std::unique_ptr<AlertDispatcher> dispatcher_for(const Json& entry) {
    const Json alerting = {{"outputs", Json::array({entry})}};
    AlertDispatcher::Options options;
    options.timing.first_retry = 100ms;
    options.timing.max_retry = 400ms;
    options.timing.stop_grace = 2s;
    return std::make_unique<AlertDispatcher>(parse_alerting_settings(&alerting), options);
}

void publish(AlertDispatcher& d, std::vector<Finding> findings) { d.publish(findings); }

std::string local_hostname() {
    char name[256] = {0};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// Seconds since the epoch of an RFC 3339 time with "Z" or an offset; -1 when it is not one.
long long rfc3339_seconds(const std::string& text) {
    static const std::regex form(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d{1,6})?(Z|([+-])(\d\d):(\d\d)))");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return -1;
    std::tm t{};
    t.tm_year = std::stoi(m[1]) - 1900;
    t.tm_mon = std::stoi(m[2]) - 1;
    t.tm_mday = std::stoi(m[3]);
    t.tm_hour = std::stoi(m[4]);
    t.tm_min = std::stoi(m[5]);
    t.tm_sec = std::stoi(m[6]);
    long long s = ::timegm(&t);
    if (m[8] != "Z") s -= (m[9] == "-" ? -1 : 1) * (std::stoll(m[10]) * 3600 + std::stoll(m[11]) * 60);
    return s;
}

long long now_seconds() { return static_cast<long long>(std::time(nullptr)); }

class SyslogTransports : public ::testing::TestWithParam<RsyslogReceiver::Transport> {};

// Each field of an RFC 5424 message as received, and rsyslog's own reading of it.
TEST_P(SyslogTransports, Rfc5424FieldsArriveAsSent) {
    RsyslogReceiver rsyslog(GetParam());
    auto dispatcher = dispatcher_for(syslog_entry(rsyslog, GetParam(), {{"facility", "local4"}, {"app_name", "qv-test"}}));
    const long long before = now_seconds();
    publish(*dispatcher, {hostile_finding(), plain_finding("mass_change", Severity::high, "high one"),
                          plain_finding("ransom_note", Severity::medium, "medium one"),
                          plain_finding("name_rule", Severity::low, "low one"),
                          plain_finding("test_alert", Severity::info, "info one")});
    ASSERT_TRUE(rsyslog.wait_for_messages(5, kWait)) << rsyslog.daemon_output();
    const long long after = now_seconds();
    const std::vector<std::string> raw = rsyslog.raw_messages();
    const std::vector<test::RsyslogParsed> parsed = rsyslog.parsed_messages();
    ASSERT_EQ(raw.size(), 5u);

    // local4 is facility 20; critical 2, high 3, medium 4, low 5, info 6.
    const std::vector<std::pair<std::string, int>> expected = {
        {"extension_storm", 162}, {"mass_change", 163}, {"ransom_note", 164}, {"name_rule", 165}, {"test_alert", 166}};
    for (std::size_t i = 0; i < raw.size(); ++i) {
        SCOPED_TRACE(raw[i]);
        const test::Rfc5424Message m = test::parse_rfc5424(raw[i]);
        EXPECT_EQ(m.msgid, expected[i].first);
        EXPECT_EQ(m.pri, expected[i].second);
        EXPECT_EQ(m.version, 1);
        const long long at = rfc3339_seconds(m.timestamp);
        EXPECT_GE(at, before - 120) << m.timestamp;
        EXPECT_LE(at, after + 120) << m.timestamp;
        EXPECT_EQ(m.hostname, local_hostname());
        EXPECT_EQ(m.app_name, "qv-test");
        EXPECT_EQ(m.procid, std::to_string(::getpid()));
        ASSERT_EQ(m.elements.size(), 1u);
        EXPECT_EQ(m.elements[0].id, kSdId);
        EXPECT_TRUE(m.bom);

        // rsyslog read the same message as RFC 5424, not as a legacy line.
        EXPECT_EQ(parsed[i].protocol_version, "1");
        EXPECT_EQ(parsed[i].pri, std::to_string(expected[i].second));
        EXPECT_EQ(parsed[i].hostname, m.hostname);
        EXPECT_EQ(parsed[i].app_name, "qv-test");
        EXPECT_EQ(parsed[i].procid, m.procid);
        EXPECT_EQ(parsed[i].msgid, m.msgid);
        EXPECT_EQ(parsed[i].structured_data, m.structured_data);
        EXPECT_EQ(rfc3339_seconds(parsed[i].timestamp), at);
    }

    const test::Rfc5424Message storm = test::parse_rfc5424(raw[0]);
    const test::SdElement& sd = storm.elements[0];
    const Finding f = hostile_finding();
    EXPECT_EQ(sd.param("rule"), "extension_storm");
    EXPECT_EQ(sd.param("severity"), "critical");
    EXPECT_EQ(sd.param("type"), "ransomware");
    EXPECT_EQ(sd.param("source"), f.source);
    EXPECT_EQ(sd.param("svm"), "vs1");
    EXPECT_EQ(sd.param("volume"), f.volume);
    EXPECT_EQ(sd.param("actor"), f.actor);
    EXPECT_EQ(sd.param("client_ip"), "10.0.0.5");
    EXPECT_EQ(sd.param("file_count"), "37");
    EXPECT_EQ(sd.param("event_count"), "74");
    EXPECT_EQ(sd.param("finding_id"), "42");
    EXPECT_EQ(sd.param("first_event"), "2026-03-04T05:06:07.123456Z");
    EXPECT_EQ(sd.param("last_event"), "2026-03-04T05:06:08.123456Z");
    // A line break inside a value is made visible, never sent raw.
    EXPECT_EQ(sd.param("files"), R"(/d/a]b"c\d.wncry, /d/e|f=g\nh.wncry)");
    EXPECT_EQ(sd.param("key"), f.key);
    EXPECT_EQ(storm.msg, f.reason);

    // Unknown facts are left out, not sent empty.
    const test::SdElement& low = test::parse_rfc5424(raw[3]).elements[0];
    EXPECT_FALSE(low.has("actor"));
    EXPECT_FALSE(low.has("finding_id"));
    EXPECT_FALSE(low.has("first_event"));
    EXPECT_EQ(low.param("severity"), "low");

    const auto report = dispatcher->report();
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].queue.delivered, 5u);
    EXPECT_EQ(report[0].queue.dropped, 0u);
}

// Many messages of very different lengths in one burst: each is framed on its own (octet
// counting on the streams), none merged or split, in the order sent, and on the streams none lost.
// UDP may lose datagrams when the receiver falls behind (on a loaded machine it does): what
// arrives must still be whole messages, in order.
TEST_P(SyslogTransports, BurstArrivesWholeAndInOrder) {
    const bool lossy = GetParam() == RsyslogReceiver::udp;
    RsyslogReceiver rsyslog(GetParam());
    auto dispatcher = dispatcher_for(syslog_entry(rsyslog, GetParam()));
    std::vector<Finding> burst;
    for (int i = 0; i < 60; ++i) {
        // Lengths from a few bytes to about 4 KiB, some with a digit-space start that a
        // non-transparent framing would take for a length.
        std::string reason = std::to_string(i) + " " + std::string(static_cast<std::size_t>((i * 577) % 4000), 'x');
        burst.push_back(plain_finding("burst", Severity::medium, reason));
    }
    publish(*dispatcher, burst);
    ASSERT_TRUE(dispatcher->wait_until_idle(kWait));
    EXPECT_EQ(dispatcher->report()[0].queue.delivered, burst.size());
    const bool all = rsyslog.wait_for_messages(burst.size(), lossy ? 10s : kWait);
    if (!lossy) {
        ASSERT_TRUE(all) << rsyslog.raw_messages().size() << " received";
    }
    const std::vector<std::string> raw = rsyslog.raw_messages();
    ASSERT_GE(raw.size(), 1u);
    ASSERT_LE(raw.size(), burst.size());
    std::size_t next = 0;  // the received messages are a subsequence of the burst
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const test::Rfc5424Message m = test::parse_rfc5424(raw[i]);
        EXPECT_EQ(m.pri, 4 * 8 + 4) << "auth is the default facility";
        EXPECT_EQ(m.app_name, "quorvelmar");
        while (next < burst.size() && burst[next].reason != m.msg) ++next;
        ASSERT_LT(next, burst.size()) << "message " << i << " is not one sent, or out of order: " << m.msg.substr(0, 40);
        if (!lossy) {
            EXPECT_EQ(next, i) << "lost or reordered before message " << i;
        }
        ++next;
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, SyslogTransports,
                         ::testing::Values(RsyslogReceiver::udp, RsyslogReceiver::tcp, RsyslogReceiver::tls),
                         [](const auto& info) { return transport_name(info.param); });

// CEF: header fields with '|' and '\' escaped, extensions with '=', '\' and line breaks escaped,
// severity on the 0–10 scale; read back by a strict reader.
TEST(SyslogCef, HeaderAndExtensionsReadBackExactly) {
    for (const auto transport : {RsyslogReceiver::udp, RsyslogReceiver::tcp}) {
        SCOPED_TRACE(transport_name(transport));
        RsyslogReceiver rsyslog(transport);
        auto dispatcher = dispatcher_for(syslog_entry(rsyslog, transport, {{"format", "cef"}}));
        Finding hostile = hostile_finding();
        hostile.rule = R"(rule|with\pipe)";
        hostile.reason = "a|b\\c=d\ne";
        publish(*dispatcher, {hostile, plain_finding("mass_change", Severity::high, "h"),
                              plain_finding("ransom_note", Severity::medium, "m"), plain_finding("name_rule", Severity::low, "l"),
                              plain_finding("test_alert", Severity::info, "i")});
        ASSERT_TRUE(rsyslog.wait_for_messages(5, kWait)) << rsyslog.daemon_output();
        const std::vector<std::string> raw = rsyslog.raw_messages();
        const std::vector<test::RsyslogParsed> parsed = rsyslog.parsed_messages();

        const std::vector<std::string> scores = {"10", "8", "5", "3", "1"};
        for (std::size_t i = 0; i < raw.size(); ++i) {
            SCOPED_TRACE(raw[i]);
            const test::Rfc5424Message m = test::parse_rfc5424(raw[i]);
            EXPECT_EQ(m.structured_data, "-");
            EXPECT_EQ(parsed[i].protocol_version, "1");
            const test::CefMessage cef = test::parse_cef(m.msg);
            EXPECT_EQ(cef.version, "0");
            EXPECT_EQ(cef.vendor, "QuorVelmar");
            EXPECT_EQ(cef.product, "collector");
            EXPECT_EQ(cef.product_version, QV_PROJECT_VERSION);
            EXPECT_EQ(cef.severity, scores[i]);
        }

        const test::CefMessage cef = test::parse_cef(test::parse_rfc5424(raw[0]).msg);
        EXPECT_EQ(cef.signature_id, hostile.rule);
        // A header holds no line break: it is written visibly.
        EXPECT_EQ(cef.name, "a|b\\c=d\\ne");
        EXPECT_EQ(cef.ext("msg"), hostile.reason);
        EXPECT_EQ(cef.ext("src"), "10.0.0.5");
        EXPECT_EQ(cef.ext("suser"), hostile.actor);
        EXPECT_EQ(cef.ext("fname"), hostile.files[0]);
        EXPECT_EQ(cef.ext("cs1Label"), "svm");
        EXPECT_EQ(cef.ext("cs1"), "vs1");
        EXPECT_EQ(cef.ext("cs2Label"), "volume");
        EXPECT_EQ(cef.ext("cs2"), hostile.volume);
        EXPECT_EQ(cef.ext("cs3Label"), "source");
        EXPECT_EQ(cef.ext("cs3"), hostile.source);
        EXPECT_EQ(cef.ext("cnt"), "37");
        EXPECT_EQ(cef.ext("rt"), std::to_string(kLastMicros / 1000));
        EXPECT_EQ(cef.ext("start"), std::to_string(kFirstMicros / 1000));
        EXPECT_EQ(cef.ext("end"), std::to_string(kLastMicros / 1000));
        EXPECT_EQ(cef.ext("cn1"), "42");

        const test::CefMessage bare = test::parse_cef(test::parse_rfc5424(raw[3]).msg);
        EXPECT_FALSE(bare.has("suser"));
        EXPECT_FALSE(bare.has("src"));
        EXPECT_FALSE(bare.has("cs1"));
        EXPECT_EQ(bare.ext("msg"), "l");
    }
}

// A file name with '=' and a line break as CEF's first file: escaped in the extension, read back.
TEST(SyslogCef, FileNameWithSeparatorsAndControls) {
    RsyslogReceiver rsyslog(RsyslogReceiver::tcp);
    auto dispatcher = dispatcher_for(syslog_entry(rsyslog, RsyslogReceiver::tcp, {{"format", "cef"}}));
    Finding f = plain_finding("catalogue_match", Severity::high, "match");
    f.files = {"x=1 y=2\\z\r\n\x07.locked"};
    publish(*dispatcher, {f});
    ASSERT_TRUE(rsyslog.wait_for_messages(1, kWait));
    const test::CefMessage cef = test::parse_cef(test::parse_rfc5424(rsyslog.raw_messages()[0]).msg);
    // CR and LF travel as CEF's escapes; other controls are written visibly.
    EXPECT_EQ(cef.ext("fname"), "x=1 y=2\\z\r\n\\x07.locked");
    EXPECT_EQ(cef.ext("msg"), "match");
}

// True when `text` is well-formed UTF-8.
bool valid_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// A finding far longer than a receiver takes (outside text: a huge reason, a huge file name) is one
// message of at most 8 KiB on every transport and format, still well-formed: its fields bounded,
// its free text cut at a character boundary, no half escape left.
TEST(SyslogLimits, LongFindingIsOneBoundedWellFormedMessage) {
    Finding f = hostile_finding();
    f.reason.clear();
    for (int i = 0; i < 4000; ++i) f.reason += i % 7 ? "é" : "\\";
    f.files = {std::string(5000, 'n') + ".wncry", "/short.wncry"};
    f.actor = std::string(3000, 'a');
    struct Case {
        RsyslogReceiver::Transport transport;
        const char* format;
    };
    for (const Case c : {Case{RsyslogReceiver::udp, "rfc5424"}, Case{RsyslogReceiver::tcp, "rfc5424"},
                         Case{RsyslogReceiver::tls, "rfc5424"}, Case{RsyslogReceiver::tcp, "cef"}}) {
        SCOPED_TRACE(std::string(transport_name(c.transport)) + " " + c.format);
        RsyslogReceiver rsyslog(c.transport);
        auto dispatcher = dispatcher_for(syslog_entry(rsyslog, c.transport, {{"format", c.format}}));
        publish(*dispatcher, {f, plain_finding("after", Severity::low, "next")});
        ASSERT_TRUE(rsyslog.wait_for_messages(2, kWait)) << rsyslog.daemon_output();
        const std::vector<std::string> raw = rsyslog.raw_messages();
        ASSERT_EQ(raw.size(), 2u) << "the long one read as more than one message";
        EXPECT_LE(raw[0].size(), 8192u);
        EXPECT_GT(raw[0].size(), 7000u) << "cut far shorter than needed";
        EXPECT_TRUE(valid_utf8(raw[0]));
        const test::Rfc5424Message m = test::parse_rfc5424(raw[0]);
        const std::string next_msg = test::parse_rfc5424(raw[1]).msg;
        EXPECT_EQ(std::string(c.format) == "cef" ? test::parse_cef(next_msg).ext("msg") : next_msg, "next");
        if (std::string(c.format) == "cef") {
            const test::CefMessage cef = test::parse_cef(m.msg);
            EXPECT_EQ(cef.signature_id, "extension_storm");
            EXPECT_LE(cef.ext("suser").size(), 512u);
            EXPECT_EQ(cef.ext("suser").substr(0, 100), std::string(100, 'a'));
            const std::string msg = cef.ext("msg");
            EXPECT_GT(msg.size(), 1000u);
            EXPECT_EQ(f.reason.compare(0, msg.size(), msg), 0) << "msg is not a prefix of the reason";
        } else {
            const test::SdElement& sd = m.elements.at(0);
            EXPECT_LE(sd.param("actor").size(), 512u);
            EXPECT_EQ(sd.param("actor").substr(0, 100), std::string(100, 'a'));
            EXPECT_LE(sd.param("files").size(), 2048u);
            EXPECT_GT(m.msg.size(), 1000u);
            EXPECT_EQ(f.reason.compare(0, m.msg.size(), m.msg), 0) << "MSG is not a prefix of the reason";
        }
    }
}

// TLS that cannot be verified delivers nothing, and says so: every attempt fails, is counted as
// a retry and logged, and rsyslogd receives no message.
TEST(SyslogTls, UnverifiedPeerIsRefusedVisibly) {
    struct Case {
        const char* name;
        Json extra;
        bool delivers;
    };
    const std::vector<Case> cases = {
        {"wrong CA", {{"ca_file", test::test_certificates().other_ca.string()}}, false},
        {"name not on the certificate", {{"server_name", "syslog.example.org"}}, false},
        {"address not on the certificate", {{"server_name", "127.0.0.2"}}, false},
        {"name on the certificate", {{"server_name", "localhost"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        RsyslogReceiver rsyslog(RsyslogReceiver::tls);
        auto dispatcher = dispatcher_for(syslog_entry(rsyslog, RsyslogReceiver::tls, c.extra));
        publish(*dispatcher, {hostile_finding()});
        if (c.delivers) {
            ASSERT_TRUE(rsyslog.wait_for_messages(1, kWait)) << rsyslog.daemon_output();
            EXPECT_EQ(test::parse_rfc5424(rsyslog.raw_messages()[0]).msgid, "extension_storm");
            continue;
        }
        ASSERT_TRUE(test::wait_until([&] { return dispatcher->report()[0].queue.retried >= 3; }, kWait));
        const auto report = dispatcher->report()[0];
        EXPECT_EQ(report.queue.delivered, 0u);
        EXPECT_TRUE(rsyslog.raw_messages().empty()) << rsyslog.raw_messages()[0];
        bool logged = false;
        for (const log::Record& r : logs.records_of("AL"))
            logged = logged || (r.level == log::ERROR && r.message.find("TLS handshake failed") != std::string::npos &&
                                r.message.find(rsyslog.address()) != std::string::npos);
        EXPECT_TRUE(logged) << ::testing::PrintToString(logs.lines("AL"));
    }
}

// verify_tls false is the one way to talk to a peer whose certificate cannot be checked.
TEST(SyslogTls, VerificationOffReachesAnUntrustedPeer) {
    RsyslogReceiver rsyslog(RsyslogReceiver::tls);
    auto dispatcher = dispatcher_for(syslog_entry(
        rsyslog, RsyslogReceiver::tls, {{"ca_file", test::test_certificates().other_ca.string()}, {"verify_tls", false}}));
    publish(*dispatcher, {hostile_finding()});
    ASSERT_TRUE(rsyslog.wait_for_messages(1, kWait)) << rsyslog.daemon_output();
}

// A stream peer that went away: a finding written after it left is not counted as delivered into
// the dead connection, but retried (over TLS too, where the peer's close arrives as a close_notify).
TEST(SyslogStreams, PeerGoneIsNotADelivery) {
    for (const auto transport : {RsyslogReceiver::tcp, RsyslogReceiver::tls}) {
        SCOPED_TRACE(transport_name(transport));
        auto rsyslog = std::make_unique<RsyslogReceiver>(transport);
        auto dispatcher = dispatcher_for(syslog_entry(*rsyslog, transport));
        publish(*dispatcher, {plain_finding("first", Severity::medium, "one")});
        ASSERT_TRUE(rsyslog->wait_for_messages(1, kWait));
        ASSERT_TRUE(dispatcher->wait_until_idle(kWait));
        rsyslog.reset();
        publish(*dispatcher, {plain_finding("second", Severity::medium, "two")});
        ASSERT_TRUE(test::wait_until([&] { return dispatcher->report()[0].queue.retried >= 2; }, kWait));
        EXPECT_EQ(dispatcher->report()[0].queue.delivered, 1u);
    }
}

}  // namespace
}  // namespace qv::outputs
