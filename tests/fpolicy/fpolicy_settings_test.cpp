// An fpolicy source's settings: defaults, the keys each failure names, the SVM of a VsUUID.
#include <gtest/gtest.h>

#include "quorvelmar/audit/fpolicy/fpolicy_settings.h"
#include "quorvelmar/json.h"

namespace qv::audit::fpolicy {
namespace {

// Feeds short JSON texts through the settings reader and checks the defaults, the SVM lookup and
// the key path that opens each error message. Entries are wrapped in an audit_sources array first,
// since the reader works on a whole document. The entry under test goes second, behind a filler
// source, so an error has to carry its real index, as in audit_sources[1].listen.
FpolicySourceSettings parse(const std::string& entry) {
    const Json document = parse_json("{\"audit_sources\": [{\"name\": \"f\"}, " + entry + "]}");
    SettingsReader reader(document);
    return parse_fpolicy_source(reader.root()["audit_sources"].items().at(1));
}

// The entry stands alone at index 0 and is only classified, not parsed, so it can leave out keys
// that parse needs.
bool fpolicy_entry(const std::string& entry) {
    const Json document = parse_json("{\"audit_sources\": [" + entry + "]}");
    SettingsReader reader(document);
    return is_fpolicy_entry(reader.root()["audit_sources"].items().at(0));
}

TEST(FpolicySettings, DefaultsBesideTheRequiredKeys) {
    const FpolicySourceSettings s =
        parse(R"({"name": "fp", "type": "fpolicy", "listen": "127.0.0.1:9030", "svm": "svm1", "policy_name": "qv"})");
    EXPECT_EQ(s.max_connections, 16u);
    EXPECT_EQ(s.buffer_events, 100000u);
    EXPECT_EQ(s.interval_seconds, 1);
    EXPECT_EQ(s.max_message_bytes, 1048576u);
    EXPECT_EQ(s.keep_alive_seconds, 120);
    EXPECT_FALSE(s.tls.has_value());
    // With a single svm and no map, whatever VsUUID is asked for gives that SVM.
    EXPECT_EQ(s.svm_of("any"), std::optional<std::string>("svm1"));
    EXPECT_TRUE(fpolicy_entry(R"({"type": "fpolicy"})"));
    EXPECT_FALSE(fpolicy_entry(R"({"name": "files"})"));
    EXPECT_FALSE(fpolicy_entry(R"({"type": "file"})"));
}

TEST(FpolicySettings, SvmByVsuuidRefusesOthers) {
    const FpolicySourceSettings s = parse(R"({"name": "fp", "listen": "[::1]:0", "policy_name": "qv",
        "svm_by_vsuuid": {"u-1": "svm1", "u-2": "svm2"}, "tls": {"certificate": "/c.pem", "key": "/k.pem"}})");
    EXPECT_EQ(s.svm_of("u-2"), std::optional<std::string>("svm2"));
    // A VsUUID absent from the map gives no SVM, with no fallback to another entry.
    EXPECT_EQ(s.svm_of("u-3"), std::nullopt);
    ASSERT_TRUE(s.tls.has_value());
    EXPECT_EQ(s.tls->client_ca, "");
}

TEST(FpolicySettings, FailuresNameTheKey) {
    struct Case {
        const char* entry;
        const char* key;
    };
    // Port 70000 is above 65535, the highest TCP port, so the fault is reported under listen.
    const Case cases[] = {
        {R"({"type": "fpolicy", "svm": "s", "policy_name": "qv"})", "audit_sources[1].listen"},
        {R"({"listen": "nohost", "svm": "s", "policy_name": "qv"})", "audit_sources[1].listen"},
        {R"({"listen": "1.2.3.4:70000", "svm": "s", "policy_name": "qv"})", "audit_sources[1].listen"},
        {R"({"listen": "1.2.3.4:1", "policy_name": "qv"})", "audit_sources[1].svm"},
        {R"({"listen": "1.2.3.4:1", "svm": "s"})", "audit_sources[1].policy_name"},
        {R"({"listen": "1.2.3.4:1", "svm": "s", "policy_name": "qv", "tls": {"key": "k"}})", "audit_sources[1].tls.certificate"},
        {R"({"listen": "1.2.3.4:1", "svm": "s", "policy_name": "qv", "buffer_events": 0})", "audit_sources[1].buffer_events"},
        {R"({"listen": "1.2.3.4:1", "svm": "s", "policy_name": "qv", "max_connections": "many"})",
         "audit_sources[1].max_connections"},
        {R"({"listen": "1.2.3.4:1", "svm": "s", "policy_name": "qv", "volumes": {"7": ""}})", "audit_sources[1].volumes.7"},
    };
    for (const Case& c : cases) {
        std::string entry = c.entry;
        // Position 1 is just after the opening brace, so {"listen": ...} becomes {"name": "fp",
        // "listen": ...}. The trailing comma means each entry must have at least one key of its
        // own.
        entry.insert(1, "\"name\": \"fp\", ");
        try {
            parse(entry);
            ADD_FAILURE() << "accepted: " << c.entry;
        } catch (const SettingsError& e) {
            // rfind from position 0 matches only at the start, so the message must begin with the
            // path; the wording after it is free.
            EXPECT_EQ(std::string(e.what()).rfind(c.key, 0), 0u) << e.what();
        }
    }
}

}  // namespace
}  // namespace qv::audit::fpolicy
