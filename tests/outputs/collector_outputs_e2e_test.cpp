// The collector program with all three new outputs configured against real peers — rsyslogd (TCP,
// RFC 5424; UDP, CEF), the fake HTTP server (signed webhook) and the SMTP server of the tests
// (STARTTLS) — and a real PostgreSQL: a burst of catalogue matches in an audit file reaches every
// peer once, as one rolled-up finding, sent only once the batch holding its events committed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/json.h"
#include "quorvelmar/time_format.h"
#include "support/collector_process.h"
#include "support/fake_http_server.h"
#include "support/fake_smtp_server.h"
#include "support/files.h"
#include "support/rsyslog_receiver.h"
#include "support/syslog_message.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/test_database.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::Json;
using qv::test::FakeResponse;
using qv::test::RsyslogReceiver;

constexpr auto kWait = 60s;
constexpr int kMatches = 12;

// An ONTAP audit file: one clean read, then `matches` reads of *.locky files by CORP\eve from
// 10.0.0.5 on svm1's vol1, one second apart.
std::string audit_file(int matches, qv::Instant start) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<Events xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\">\n";
    for (int i = 0; i <= matches; ++i) {
        const qv::CivilTime c = qv::civil_from_micros(start.micros + static_cast<std::int64_t>(i) * 1'000'000);
        const std::string object = i == 0 ? "(vol1);/share/clean.docx" : fmt::format("(vol1);/share/doc_{:03}.locky", i);
        out += "<Event><System><Provider Name=\"NetApp-Security-Auditing\"/><EventID>4663</EventID>"
               "<EventName>Read Object</EventName><Version>101.3</Version><Source>CIFS</Source><Level>0</Level>";
        out += fmt::format("<TimeCreated SystemTime=\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z\"/>", c.year, c.month,
                           c.day, c.hour, c.minute, c.second, c.micros);
        out += "<Channel>Security</Channel><Computer>cluster1/svm1</Computer></System><EventData>"
               "<Data Name=\"SubjectIP\">10.0.0.5</Data><Data Name=\"SubjectDomainName\">CORP</Data>"
               "<Data Name=\"SubjectUserName\">eve</Data>";
        out += "<Data Name=\"ObjectName\">" + object + "</Data>";
        out += fmt::format("<Data Name=\"HandleID\">h{:06}</Data></EventData></Event>\n", i);
    }
    return out + "</Events>\n";
}

TEST(CollectorOutputs, CatalogueBurstReachesEveryPeerOnceAfterItsCommit) {
    qv::test::TestDatabase db;
    db.query("INSERT INTO velmar_extensions (extension, source, description) VALUES ('*.locky', 'manual', 'test')");
    qv::test::TempDir base("qv-collector-outputs");
    fs::copy_file(fs::path(QV_BIN_DIR) / "collector", base.path() / "collector");

    RsyslogReceiver siem(RsyslogReceiver::tcp);
    RsyslogReceiver siem_cef(RsyslogReceiver::udp);
    qv::test::FakeHttpServer hook;
    hook.set_response("/hook", FakeResponse::json("{}"));
    qv::test::FakeSmtpServer smtp(qv::test::FakeSmtpServer::starttls);
    qv::test::write_file(base.path() / "config" / "hook.secret", "wh-secret\n");

    const fs::path file = base.path() / "audit" / "filer.xml";
    qv::test::write_file(file, audit_file(kMatches, qv::Instant{qv::now_utc().micros - 10 * 60'000'000LL}));
    const Json outputs = Json::array(
        {{{"type", "syslog"}, {"name", "siem"}, {"address", siem.address()}, {"transport", "tcp"}},
         {{"type", "syslog"}, {"name", "siem-cef"}, {"address", siem_cef.address()}, {"format", "cef"}, {"facility", "local0"}},
         {{"type", "webhook"}, {"name", "soar"}, {"url", hook.url() + "/hook"},
          {"secret_file", (base.path() / "config" / "hook.secret").string()}},
         {{"type", "email"}, {"name", "mail"}, {"smtp_url", smtp.url()}, {"from", "quorvelmar@example.org"},
          {"to", Json::array({"soc@example.org"})}, {"ca_file", qv::test::test_certificates().ca.string()},
          {"batch_seconds", 1}}});
    const Json config = {{"processing", {{"schedule_interval_seconds", 1}}},
                         {"audit_sources", {{{"name", "filer"}, {"enabled", true}, {"audit_file", file.string()},
                                              {"free_space_warning_percent", 0}}}},  // not the disk's room
                         {"database", db.database_section()},
                         {"alerting", {{"outputs", outputs}}}};
    qv::test::write_file(base.path() / "config" / "config.json", qv::to_json_text_indented(config));

    qv::test::CollectorProcess collector(base.path());
    ASSERT_TRUE(siem.wait_for_messages(1, kWait)) << collector.output();
    // Sent after the commit: the events it is about are there to be read when it arrives.
    EXPECT_EQ(db.count("velmar_events"), kMatches + 1);
    ASSERT_TRUE(siem_cef.wait_for_messages(1, kWait)) << collector.output();
    ASSERT_TRUE(hook.wait_for_requests(1, kWait)) << collector.output();
    ASSERT_TRUE(smtp.wait_for_mails(1, kWait)) << collector.output() << smtp.server_output();
    // Another cycle or two, then a stop that flushes the queues: nothing more may come.
    ASSERT_TRUE(qv::test::wait_until([&] { return collector.count("✅ All audit sources processed") >= 3; }, kWait))
        << collector.output();
    ASSERT_EQ(collector.stop(), 0) << collector.output();
    const std::string reason = fmt::format("{} files renamed to catalogue patterns by CORP\\eve: *.locky", kMatches);

    ASSERT_EQ(siem.raw_messages().size(), 1u) << ::testing::PrintToString(siem.raw_messages());
    const qv::test::Rfc5424Message m = qv::test::parse_rfc5424(siem.raw_messages()[0]);
    EXPECT_EQ(m.pri, 4 * 8 + 2);  // auth, critical
    EXPECT_EQ(m.app_name, "quorvelmar");
    EXPECT_EQ(m.msgid, "catalogue_match");
    EXPECT_NE(m.procid, std::to_string(::getpid())) << "sent by the collector, not the test";
    ASSERT_EQ(m.elements.size(), 1u);
    const qv::test::SdElement& sd = m.elements[0];
    EXPECT_EQ(sd.param("severity"), "critical");
    EXPECT_EQ(sd.param("svm"), "svm1");
    EXPECT_EQ(sd.param("volume"), "vol1");
    EXPECT_EQ(sd.param("actor"), "CORP\\eve");
    EXPECT_EQ(sd.param("client_ip"), "10.0.0.5");
    EXPECT_EQ(sd.param("file_count"), std::to_string(kMatches));
    // Catalogue matches have no threat_detections row: no id to name.
    EXPECT_FALSE(sd.has("finding_id"));
    EXPECT_EQ(m.msg, reason);

    ASSERT_EQ(siem_cef.raw_messages().size(), 1u);
    const qv::test::Rfc5424Message cef_syslog = qv::test::parse_rfc5424(siem_cef.raw_messages()[0]);
    EXPECT_EQ(cef_syslog.pri, 16 * 8 + 2);  // local0, critical
    const qv::test::CefMessage cef = qv::test::parse_cef(cef_syslog.msg);
    EXPECT_EQ(cef.signature_id, "catalogue_match");
    EXPECT_EQ(cef.name, reason);
    EXPECT_EQ(cef.severity, "10");
    EXPECT_EQ(cef.ext("suser"), "CORP\\eve");
    EXPECT_EQ(cef.ext("src"), "10.0.0.5");
    EXPECT_EQ(cef.ext("cs1"), "svm1");
    EXPECT_EQ(cef.ext("fname"), "/share/doc_001.locky");
    EXPECT_FALSE(cef.has("cn1"));

    ASSERT_EQ(hook.requests_to("/hook").size(), 1u);
    const Json doc = Json::parse(hook.requests_to("/hook")[0].body);
    EXPECT_EQ(doc.at("rule"), "catalogue_match");
    EXPECT_EQ(doc.at("reason"), reason);
    EXPECT_EQ(doc.at("file_count"), kMatches);
    EXPECT_TRUE(doc.at("finding_id").is_null());
    EXPECT_EQ(hook.requests_to("/hook")[0].header("X-QuorVelmar-Signature").rfind("sha256=", 0), 0u);

    ASSERT_EQ(smtp.mails().size(), 1u);
    EXPECT_TRUE(smtp.mails()[0].tls);
    EXPECT_EQ(smtp.mails()[0].subject, "[QuorVelmar] CRITICAL catalogue_match: " + reason);

    // The secret is read from its file and never written to the collector's output.
    EXPECT_EQ(collector.output().find("wh-secret"), std::string::npos);
}

}  // namespace
