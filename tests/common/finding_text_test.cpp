// The words every output uses for a finding: title by type and severity, the facts it shows and
// leaves out, the mail subject and the CEF score.

#include "quorvelmar/outputs/finding_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qv::Finding;
using qv::Severity;
using namespace qv::outputs;

Finding finding(const std::string& type, Severity severity, const std::string& rule = "r") {
    Finding f;
    f.type = type;
    f.severity = severity;
    f.rule = rule;
    f.reason = "why";
    f.source = "svm1";
    return f;
}

std::vector<std::string> labels(const std::vector<FactLine>& facts) {
    std::vector<std::string> out;
    for (const FactLine& l : facts) out.push_back(l.label);
    return out;
}

TEST(FindingText, TitleAndEmojiByTypeAndSeverity) {
    struct Case {
        const char* type;
        Severity severity;
        const char* title;
        const char* emoji;
    };
    for (const Case& c : {Case{"ransomware", Severity::critical, "RANSOMWARE — CRITICAL", "🛡️"},
                          Case{"canary", Severity::critical, "CANARY FILE TOUCHED — CRITICAL", "🐤"},
                          Case{"suspicious_activity", Severity::medium, "SUSPICIOUS ACTIVITY — MEDIUM", "🔎"},
                          Case{"health", Severity::high, "QUORVELMAR ERROR — HIGH", "🚨"},
                          Case{"health", Severity::medium, "QUORVELMAR WARNING — MEDIUM", "⚠️"},
                          Case{"", Severity::low, "FINDING — LOW", "⚠️"}}) {
        SCOPED_TRACE(c.title);
        const Finding f = finding(c.type, c.severity);
        EXPECT_EQ(finding_title(f), c.title);
        EXPECT_EQ(finding_emoji(f), c.emoji);
    }
}

TEST(FindingText, FactsShowWhatIsKnownAndBoundTheFiles) {
    Finding f = finding("ransomware", Severity::critical, "catalogue_match");
    f.svm = "svm1";
    f.actor = "uid:1001";
    f.files = {"/a.locky", "/b.locky", "/c.locky", "/d.locky", "/e.locky", "/f.locky"};
    f.file_count = 37;
    f.finding_id = 12;
    f.actions = {"Snapshot qv_1 of vol1 requested"};
    const auto facts = finding_facts(f);
    EXPECT_EQ(labels(facts), (std::vector<std::string>{"Time", "Rule", "Reason", "Source", "SVM", "Actor", "Files",
                                                       "Finding", "Action"}));
    EXPECT_EQ(facts[6].value, "/a.locky, /b.locky, /c.locky, /d.locky, /e.locky, … (37 in all)");

    f.file_count = 2;
    f.files = {"/a.locky", "/b.locky"};
    EXPECT_EQ(finding_facts(f)[6].value, "/a.locky, /b.locky");

    // A health finding names its component and says Error or Warning for its reason.
    Finding h = finding("health", Severity::high, "health");
    h.details.set("component", "Database");
    const auto health = finding_facts(h);
    EXPECT_EQ(labels(health), (std::vector<std::string>{"Time", "Error", "Source"}));
    EXPECT_EQ(health[2].value, "Database");
    h.severity = Severity::medium;
    EXPECT_EQ(finding_facts(h)[1].label, "Warning");
}

TEST(FindingText, MailSubjectForOneAndForSeveral) {
    const Finding one = finding("canary", Severity::critical, "canary_files");
    EXPECT_EQ(findings_subject({one}), "[QuorVelmar] CRITICAL canary_files: why");
    std::vector<Finding> storm{finding("ransomware", Severity::high, "catalogue_match"), one,
                               finding("ransomware", Severity::high, "catalogue_match")};
    for (const char* rule : {"r1", "r2", "r3", "r4"}) storm.push_back(finding("suspicious_activity", Severity::low, rule));
    EXPECT_EQ(findings_subject(storm),
              "[QuorVelmar] 7 findings, highest CRITICAL (catalogue_match, canary_files, r1, r2, r3, …)");
}

TEST(FindingText, CefScoreRisesWithSeverity) {
    int last = 0;
    for (Severity s : {Severity::info, Severity::low, Severity::medium, Severity::high, Severity::critical}) {
        EXPECT_GT(severity_score(s), last);
        EXPECT_LE(severity_score(s), 10);
        last = severity_score(s);
    }
    EXPECT_EQ(severity_score(Severity::critical), 10);
}

}  // namespace
