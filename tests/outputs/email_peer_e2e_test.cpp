// The e-mail output against an SMTP server of the tests (aiosmtpd) on 127.0.0.1: STARTTLS and
// implicit TLS verified against a CA made for the test, authentication with a password file,
// several recipients, subject by severity and rule, a plain-text body, a storm batched into one
// mail, and the answers that must not deliver (wrong CA, no STARTTLS, refused login or recipient).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quorvelmar/json.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/outputs/dispatcher.h"
#include "quorvelmar/outputs/output_settings.h"
#include "support/fake_smtp_server.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace qv::outputs {
namespace {

using namespace std::chrono_literals;
using test::FakeSmtpServer;

constexpr auto kWait = 30s;
constexpr const char* kUser = "alerts";
constexpr const char* kPassword = "Sm7p-pa55-w0rd";

Finding finding(std::string rule, Severity severity, std::string reason) {
    Finding f;
    f.rule = std::move(rule);
    f.severity = severity;
    f.type = "ransomware";
    f.reason = std::move(reason);
    f.source = "svm1";
    f.key = f.rule + ":" + f.reason;
    return f;
}

Finding storm_finding() {
    Finding f = finding("extension_storm", Severity::critical, "37 files renamed to *.wncry by CORP\\eve in 10 s");
    f.svm = "vs1";
    f.volume = "vol1";
    f.actor = "CORP\\eve";
    f.client_ip = "10.0.0.5";
    f.files = {"/d/a.wncry", "/d/b.wncry"};
    f.file_count = 37;
    f.finding_id = 42;
    return f;
}

struct EmailPeer {
    test::TempDir dir{"qv-email-test"};
    test::LogCapture logs;
    std::unique_ptr<AlertDispatcher> dispatcher;

    // One e-mail output to `smtp`; `extra` keys are merged into its entry.
    void start(const FakeSmtpServer& smtp, Json extra = Json::object(), const std::string& password = kPassword,
               std::chrono::milliseconds request_timeout = 10s) {
        test::write_file(dir.path() / "smtp-password", password + "\n");
        Json entry = {{"type", "email"},
                      {"name", "mail"},
                      {"smtp_url", smtp.url()},
                      {"from", "quorvelmar@example.org"},
                      {"to", Json::array({"soc@example.org", "oncall@example.org"})},
                      {"ca_file", test::test_certificates().ca.string()},
                      {"min_severity", "info"},
                      {"batch_seconds", 0}};
        for (const auto& [k, v] : extra.items()) entry[k] = v;
        if (entry.contains("username")) entry["password_file"] = (dir.path() / "smtp-password").string();
        const Json alerting = {{"outputs", Json::array({entry})}};
        AlertDispatcher::Options options;
        options.timing.first_retry = 100ms;
        options.timing.max_retry = 400ms;
        options.timing.stop_grace = 2s;
        options.timing.request_timeout = request_timeout;
        dispatcher = std::make_unique<AlertDispatcher>(parse_alerting_settings(&alerting), options);
    }
    void publish(std::vector<Finding> findings) { dispatcher->publish(findings); }
    QueueStats stats() const { return dispatcher->report().at(0).queue; }
    // A record of the alert logger at `level` or above holding `fragment`.
    bool logged(int level, const std::string& fragment) const {
        for (const log::Record& r : logs.records_of("AL"))
            if (r.level >= level && r.message.find(fragment) != std::string::npos) return true;
        return false;
    }
};

// The body's lines, without their line ends (CRLF on the wire).
std::vector<std::string> body_lines(const test::ReceivedMail& m) {
    std::vector<std::string> lines = test::lines_of(m.body);
    for (std::string& l : lines)
        if (!l.empty() && l.back() == '\r') l.pop_back();
    return lines;
}

bool has_line(const test::ReceivedMail& m, const std::string& line) {
    for (const std::string& l : body_lines(m))
        if (l == line) return true;
    return false;
}

TEST(EmailPeer, StartTlsWithLoginReachesEveryRecipient) {
    FakeSmtpServer smtp(FakeSmtpServer::starttls, kUser, kPassword);
    EmailPeer peer;
    peer.start(smtp, {{"username", kUser}});
    peer.publish({storm_finding(), finding("mass_change", Severity::high, "412 files changed by uid:1001"),
                  finding("ransom_note", Severity::medium, "README_DECRYPT.txt written")});
    ASSERT_TRUE(smtp.wait_for_mails(3, kWait)) << smtp.server_output() << ::testing::PrintToString(peer.logs.lines("AL"));
    const std::vector<test::ReceivedMail> mails = smtp.mails();
    ASSERT_EQ(mails.size(), 3u);
    for (const test::ReceivedMail& m : mails) {
        EXPECT_TRUE(m.tls);
        EXPECT_EQ(m.login, kUser);
        EXPECT_EQ(m.mail_from, "quorvelmar@example.org");
        EXPECT_EQ(m.rcpt_tos, (std::vector<std::string>{"soc@example.org", "oncall@example.org"}));
        EXPECT_EQ(m.from, "quorvelmar@example.org");
        EXPECT_EQ(m.to, "soc@example.org, oncall@example.org");
        EXPECT_EQ(m.content_type, "text/plain");
        EXPECT_EQ(m.charset, "utf-8");
    }
    // The subject names the severity and the rule.
    EXPECT_EQ(mails[0].subject, "[QuorVelmar] CRITICAL extension_storm: 37 files renamed to *.wncry by CORP\\eve in 10 s");
    EXPECT_EQ(mails[1].subject, "[QuorVelmar] HIGH mass_change: 412 files changed by uid:1001");
    EXPECT_EQ(mails[2].subject, "[QuorVelmar] MEDIUM ransom_note: README_DECRYPT.txt written");

    const test::ReceivedMail& storm = mails[0];
    EXPECT_EQ(body_lines(storm).front(), "RANSOMWARE — CRITICAL");
    for (const char* line : {"Rule: extension_storm", "Reason: 37 files renamed to *.wncry by CORP\\eve in 10 s", "Source: svm1",
                             "SVM: vs1", "Volume: vol1", "Actor: CORP\\eve", "Client IP: 10.0.0.5", "Finding: 42"})
        EXPECT_TRUE(has_line(storm, line)) << line << " not in:\n" << storm.body;
    EXPECT_TRUE(has_line(storm, "Files: /d/a.wncry, /d/b.wncry, … (37 in all)")) << storm.body;

    ASSERT_TRUE(peer.dispatcher->wait_until_idle(kWait));
    EXPECT_EQ(peer.stats().delivered, 3u);
    EXPECT_FALSE(peer.logs.any_contains(kPassword));
}

// A storm inside one batch window is one mail naming every finding; what comes after the window
// is the next mail.
TEST(EmailPeer, StormWithinTheBatchWindowIsOneMail) {
    FakeSmtpServer smtp(FakeSmtpServer::starttls);
    EmailPeer peer;
    peer.start(smtp, {{"batch_seconds", 2}});
    std::vector<Finding> storm;
    storm.push_back(storm_finding());
    for (int i = 0; i < 11; ++i) storm.push_back(finding("catalogue_match", Severity::high, "file " + std::to_string(i) + ".locky"));
    peer.publish(storm);
    ASSERT_TRUE(smtp.wait_for_mails(1, kWait)) << smtp.server_output();
    ASSERT_TRUE(peer.dispatcher->wait_until_idle(kWait));
    std::vector<test::ReceivedMail> mails = smtp.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].subject, "[QuorVelmar] 12 findings, highest CRITICAL (extension_storm, catalogue_match)");
    for (const Finding& f : storm) EXPECT_TRUE(has_line(mails[0], "Reason: " + f.reason)) << f.reason;
    EXPECT_EQ(test::count_of(mails[0].body, "RANSOMWARE — "), 12u);
    EXPECT_EQ(peer.stats().delivered, 12u);

    peer.publish({finding("ransom_note", Severity::medium, "later one")});
    ASSERT_TRUE(smtp.wait_for_mails(2, kWait));
    mails = smtp.mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[1].subject, "[QuorVelmar] MEDIUM ransom_note: later one");
}

// How the connection is secured: delivered only where it is as configured and verified; never in
// the clear unless starttls is turned off.
TEST(EmailPeer, TransportSecurity) {
    struct Case {
        const char* name;
        FakeSmtpServer::Tls server;
        Json extra;
        bool delivers;
        bool tls;        // when delivered
        int log_level;   // of the line about a failed attempt
    };
    const std::string other_ca = test::test_certificates().other_ca.string();
    const std::vector<Case> cases = {
        {"implicit TLS", FakeSmtpServer::implicit, Json::object(), true, true, 0},
        {"STARTTLS, wrong CA", FakeSmtpServer::starttls, {{"ca_file", other_ca}}, false, false, log::ERROR},
        {"no STARTTLS offered", FakeSmtpServer::none, Json::object(), false, false, log::WARNING},
        {"no STARTTLS offered, starttls off", FakeSmtpServer::none, {{"starttls", false}}, true, false, 0},
        {"implicit TLS, wrong CA", FakeSmtpServer::implicit, {{"ca_file", other_ca}}, false, false, log::ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSmtpServer smtp(c.server);
        EmailPeer peer;
        peer.start(smtp, c.extra);
        peer.publish({storm_finding()});
        if (c.delivers) {
            ASSERT_TRUE(smtp.wait_for_mails(1, kWait)) << smtp.server_output();
            EXPECT_EQ(smtp.mails()[0].tls, c.tls);
            continue;
        }
        ASSERT_TRUE(test::wait_until([&] { return peer.stats().retried >= 2; }, kWait));
        EXPECT_EQ(peer.stats().delivered, 0u);
        EXPECT_TRUE(smtp.mails().empty());
        EXPECT_TRUE(peer.logged(c.log_level, "E-mail not sent")) << ::testing::PrintToString(peer.logs.lines("AL"));
    }
}

// Outside text of any length (a long path, non-ASCII) keeps the message within SMTP's line limit
// of 998 characters, and reads back whole: the subject shortened, the body's lines intact.
TEST(EmailPeer, LongAndNonAsciiTextWithinLineLimits) {
    FakeSmtpServer smtp(FakeSmtpServer::starttls);
    EmailPeer peer;
    peer.start(smtp);
    Finding f = storm_finding();
    f.reason = "Catalogue pattern *.wncry: /share/" + std::string(1500, 'd') + "/Überweisung_€_" + std::string(1500, 'x') + ".wncry";
    f.files = {f.reason.substr(27)};
    peer.publish({f});
    ASSERT_TRUE(smtp.wait_for_mails(1, kWait)) << smtp.server_output() << ::testing::PrintToString(peer.logs.lines("AL"));
    const test::ReceivedMail m = smtp.mails()[0];
    for (const std::string& line : test::lines_of(m.raw)) EXPECT_LE(line.size(), 1000u) << line.substr(0, 80);
    EXPECT_TRUE(has_line(m, "Reason: " + f.reason)) << m.body.substr(0, 300);
    EXPECT_EQ(m.subject.rfind("[QuorVelmar] CRITICAL extension_storm: Catalogue pattern *.wncry: /share/ddd", 0), 0u) << m.subject;
    EXPECT_LT(m.subject.size(), 400u);

    peer.publish({finding("ransom_note", Severity::medium, "Lösegeld-Notiz „README“ geschrieben")});
    ASSERT_TRUE(smtp.wait_for_mails(2, kWait));
    EXPECT_EQ(smtp.mails()[1].subject, "[QuorVelmar] MEDIUM ransom_note: Lösegeld-Notiz „README“ geschrieben");
}

// Many recipients: the To: header is folded between addresses into short lines, and every
// address is both a recipient of the envelope and named in the header.
TEST(EmailPeer, ManyRecipientsFoldTheToHeader) {
    FakeSmtpServer smtp(FakeSmtpServer::starttls);
    EmailPeer peer;
    Json to = Json::array();
    std::vector<std::string> addresses;
    for (int i = 0; i < 60; ++i) {
        addresses.push_back("security-operations-" + std::to_string(i) + "@example.org");
        to.push_back(addresses.back());
    }
    peer.start(smtp, {{"to", to}});
    peer.publish({storm_finding()});
    ASSERT_TRUE(smtp.wait_for_mails(1, kWait)) << smtp.server_output() << ::testing::PrintToString(peer.logs.lines("AL"));
    const test::ReceivedMail m = smtp.mails()[0];
    EXPECT_EQ(m.rcpt_tos, addresses);
    std::string unfolded;
    for (const std::string& a : addresses) unfolded += (unfolded.empty() ? "" : ", ") + a;
    EXPECT_EQ(m.to, unfolded);
    std::size_t header_lines = 0;
    bool in_to = false;
    for (std::string line : test::lines_of(m.raw)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;  // end of the header
        in_to = line.rfind("To: ", 0) == 0 || (in_to && line.front() == ' ');
        if (!in_to) continue;
        ++header_lines;
        EXPECT_LE(line.size(), 78u) << line;
    }
    EXPECT_GT(header_lines, 10u);
}

// A refused login is not a delivery, and neither the log nor anything else the program says holds
// the password.
TEST(EmailPeer, RefusedLoginNeverShowsThePassword) {
    FakeSmtpServer smtp(FakeSmtpServer::starttls, kUser, "the-right-one");
    EmailPeer peer;
    peer.start(smtp, {{"username", kUser}});
    peer.publish({storm_finding()});
    ASSERT_TRUE(test::wait_until([&] { return peer.stats().retried >= 2; }, kWait));
    EXPECT_TRUE(smtp.mails().empty());
    EXPECT_TRUE(peer.logged(log::WARNING, "E-mail not sent")) << ::testing::PrintToString(peer.logs.lines("AL"));
    EXPECT_FALSE(peer.logs.any_contains(kPassword));
    for (const std::string& line : peer.logs.lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

// A recipient refused for good (5xx) drops the mail with one ERROR; a temporary refusal (4xx) is
// tried again.
TEST(EmailPeer, RecipientAnswers) {
    FakeSmtpServer smtp(FakeSmtpServer::starttls);
    {
        EmailPeer peer;
        peer.start(smtp, {{"to", Json::array({"reject@example.org"})}});
        peer.publish({storm_finding()});
        ASSERT_TRUE(test::wait_until([&] { return peer.stats().dropped >= 1; }, kWait));
        ASSERT_TRUE(peer.dispatcher->wait_until_idle(kWait));
        EXPECT_EQ(peer.stats().dropped_by_reason["rejected"], 1u);
        EXPECT_EQ(peer.stats().retried, 0u);
        // One ERROR, the queue's, naming the server's answer.
        std::size_t errors = 0;
        for (const log::Record& r : peer.logs.records_of("AL")) errors += r.level >= log::ERROR;
        EXPECT_EQ(errors, 1u) << ::testing::PrintToString(peer.logs.lines("AL"));
        EXPECT_TRUE(peer.logged(log::ERROR, "550")) << ::testing::PrintToString(peer.logs.lines("AL"));
    }
    {
        EmailPeer peer;
        peer.start(smtp, {{"to", Json::array({"later@example.org"})}});
        peer.publish({storm_finding()});
        ASSERT_TRUE(test::wait_until([&] { return peer.stats().retried >= 2; }, kWait));
        EXPECT_EQ(peer.stats().dropped, 0u);
        EXPECT_EQ(peer.stats().delivered, 0u);
    }
    EXPECT_TRUE(smtp.mails().empty());
}

// A server that takes the whole message and never answers: the outcome is unknown (it may have the
// mail), so it is tried twice more at most, then dropped with one ERROR.
TEST(EmailPeer, NoAnswerAfterTheMessageIsTriedTwiceMoreThenDropped) {
    FakeSmtpServer smtp(FakeSmtpServer::starttls);
    EmailPeer peer;
    peer.start(smtp, {{"to", Json::array({"stall@example.org"})}}, kPassword, 1500ms);
    peer.publish({storm_finding()});
    ASSERT_TRUE(test::wait_until([&] { return peer.stats().dropped == 1; }, kWait)) << ::testing::PrintToString(peer.logs.lines("AL"));
    EXPECT_EQ(peer.stats().dropped_by_reason["unknown_outcome"], 1u);
    EXPECT_EQ(peer.stats().retried, 2u);
    std::size_t errors = 0;
    for (const log::Record& r : peer.logs.records_of("AL")) errors += r.level >= log::ERROR;
    EXPECT_EQ(errors, 1u) << ::testing::PrintToString(peer.logs.lines("AL"));
    EXPECT_TRUE(peer.logged(log::ERROR, "no answer to 3 attempts")) << ::testing::PrintToString(peer.logs.lines("AL"));
}

}  // namespace
}  // namespace qv::outputs
