// `catalogue test-alert` with syslog, webhook and e-mail outputs against real peers (rsyslogd over
// TLS, the fake HTTP server, the SMTP server of the tests): each output is tried once and reported
// on its own, a failing one named with its reason, and --output picks one.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quorvelmar/json.h"
#include "support/child_process.h"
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
using qv::test::RsyslogReceiver;

// An empty status equals neither 0 nor 1, so a run that gave no exit code fails the status checks
// below.
struct ToolRun {
    std::optional<int> status;
    std::string output;
};

// Both runs use the same peers, whose records add up over the test. The counts after the second
// run are therefore totals: 2 for the webhook, still 1 each for syslog and mail.
TEST(TestAlertPeers, EachOutputTriedOnceAndReportedOnItsOwn) {
    qv::test::TestDatabase db;
    qv::test::TempDir dir("qv-test-alert");
    RsyslogReceiver siem(RsyslogReceiver::tls);
    qv::test::FakeHttpServer hook;
    hook.set_response("/hook", qv::test::FakeResponse::json("{}"));
    qv::test::FakeSmtpServer smtp(qv::test::FakeSmtpServer::starttls);
    qv::test::write_file(dir.path() / "hook.secret", "ta-hook-secret\n");
    const std::string ca = qv::test::test_certificates().ca.string();

    Json config = db.config();
    // Four outputs share three peers. siem and siem-wrong-ca have the same address and transport
    // and differ only in name and ca_file, so the failure of the second comes down to the CA.
    config["alerting"] = {
        {"outputs",
         Json::array({{{"type", "syslog"}, {"name", "siem"}, {"address", siem.address()}, {"transport", "tls"}, {"ca_file", ca}},
                      {{"type", "syslog"},
                       {"name", "siem-wrong-ca"},
                       {"address", siem.address()},
                       {"transport", "tls"},
                       {"ca_file", qv::test::test_certificates().other_ca.string()}},
                      {{"type", "webhook"}, {"name", "soar"}, {"url", hook.url() + "/hook"},
                       {"secret_file", (dir.path() / "hook.secret").string()}},
                      {{"type", "email"}, {"name", "mail"}, {"smtp_url", smtp.url()}, {"from", "qv@example.org"},
                       {"to", Json::array({"soc@example.org"})}, {"ca_file", ca}}})}};
    const fs::path config_path = dir.path() / "core_config.json";
    qv::test::write_file(config_path, config.dump(2));

    int runs = 0;
    // Puts the program, its config and the subcommand before the caller's arguments: {"--output",
    // "soar"} runs as catalogue --config <path> test-alert --output soar.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {(fs::path(QV_BIN_DIR) / "catalogue").string(), "--config", config_path.string(), "test-alert"});
        // The counter gives each run its own file, run-1.out then run-2.out, so the second run's
        // checks cannot match text left by the first.
        const fs::path out = dir.path() / ("run-" + std::to_string(++runs) + ".out");
        qv::test::ChildProcess tool(args, out);
        ToolRun r;
        r.status = tool.wait_exit(60'000);
        r.output = tool.output();
        return r;
    };

    const ToolRun all = run({});
    // One failing output out of four is enough for exit status 1, even though the other three
    // deliver.
    EXPECT_EQ(all.status, 1) << all.output;
    // The full stop after the name matters: "through siem." cannot be matched by a line about
    // siem-wrong-ca.
    for (const char* name : {"siem", "soar", "mail"})
        EXPECT_NE(all.output.find(std::string("Test message delivered through ") + name + "."), std::string::npos) << all.output;
    EXPECT_NE(all.output.find("siem-wrong-ca: not delivered: TLS handshake failed"), std::string::npos) << all.output;
    EXPECT_EQ(all.output.find("ta-hook-secret"), std::string::npos);

    // The tool's exit does not prove that the peers have recorded the message yet, hence the waits
    // before anything is counted.
    ASSERT_TRUE(siem.wait_for_messages(1, 30s)) << siem.daemon_output();
    ASSERT_TRUE(smtp.wait_for_mails(1, 30s));
    // An ASSERT, because the next line indexes element 0.
    ASSERT_EQ(siem.raw_messages().size(), 1u) << "the wrong CA's attempt must deliver nothing";
    const qv::test::Rfc5424Message m = qv::test::parse_rfc5424(siem.raw_messages()[0]);
    EXPECT_EQ(m.msgid, "test_alert");
    EXPECT_EQ(m.elements.at(0).param("severity"), "info");
    ASSERT_EQ(hook.requests_to("/hook").size(), 1u);
    EXPECT_EQ(Json::parse(hook.requests_to("/hook")[0].body).at("rule"), "test_alert");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(smtp.mails()[0].subject.rfind("[QuorVelmar] INFO test_alert: ", 0), 0u) << smtp.mails()[0].subject;

    const ToolRun one = run({"--output", "soar"});
    EXPECT_EQ(one.status, 0) << one.output;
    EXPECT_NE(one.output.find("Test message delivered through soar."), std::string::npos) << one.output;
    // No full stop here, so a delivery through either siem or siem-wrong-ca would be caught.
    EXPECT_EQ(one.output.find("through siem"), std::string::npos) << one.output;
    EXPECT_EQ(hook.requests_to("/hook").size(), 2u);
    EXPECT_EQ(siem.raw_messages().size(), 1u);
    EXPECT_EQ(smtp.mails().size(), 1u);
}

}  // namespace
