/*
 * Reads one fpolicy source entry into settings and resolves a vserver id to an SVM name. Parsing
 * goes field by field and reports a problem on the node that caused it, so the message points at
 * the right key. Required are name, listen, policy_name and either svm or a non-empty
 * svm_by_vsuuid.
 */
#include "quorvelmar/audit/fpolicy/fpolicy_settings.h"

#include "quorvelmar/metrics.h"

namespace qv::audit::fpolicy {

// A non-empty map is authoritative: an id it lacks gives nullopt even when svm is set too. The
// single name applies to any id when the map is empty.
std::optional<std::string> FpolicySourceSettings::svm_of(const std::string& vs_uuid) const {
    if (!svm_by_vsuuid.empty()) {
        auto it = svm_by_vsuuid.find(vs_uuid);
        if (it == svm_by_vsuuid.end()) return std::nullopt;
        return it->second;
    }
    return svm;
}

bool is_fpolicy_entry(const SettingsNode& entry) {
    return entry["type"].choice({"file", "fpolicy"}, "file") == "fpolicy";
}

FpolicySourceSettings parse_fpolicy_source(const SettingsNode& entry) {
    FpolicySourceSettings s;
    s.name = entry["name"].text();
    if (s.name.empty()) entry["name"].fail("required for an fpolicy source");
    const SettingsNode listen = entry["listen"];
    s.listen = listen.text();
    if (s.listen.empty()) listen.fail("required: the HOST:PORT ONTAP's nodes connect to");
    try {
        // The HOST:PORT form of metrics.listen; port 0 lets the system choose (the start-up line names it).
        const bool any_port = s.listen.size() > 2 && s.listen.compare(s.listen.size() - 2, 2, ":0") == 0;
        check_metrics_listen(any_port ? s.listen.substr(0, s.listen.size() - 1) + "1" : s.listen);
    } catch (const std::invalid_argument& e) {
        listen.fail(e.what());
    }
    s.svm = entry["svm"].text();
    for (const auto& [vs_uuid, svm] : entry["svm_by_vsuuid"].map().members()) {
        const std::string name = svm.text();
        if (name.empty()) svm.fail("not an SVM name");
        s.svm_by_vsuuid[vs_uuid] = name;
    }
    if (s.svm.empty() && s.svm_by_vsuuid.empty()) entry["svm"].fail("required (or svm_by_vsuuid)");
    s.policy_name = entry["policy_name"].text();
    if (s.policy_name.empty()) entry["policy_name"].fail("required: the FPolicy policy's name");
    // Without a tls section s.tls stays empty and the listener speaks plain TCP. Certificate and
    // key are both required with it; client_ca may be left empty.
    if (const SettingsNode tls = entry["tls"].map(); tls.present()) {
        FpolicyTlsSettings t;
        t.certificate = tls["certificate"].text();
        if (t.certificate.empty()) tls["certificate"].fail("required with tls");
        t.key = tls["key"].text();
        if (t.key.empty()) tls["key"].fail("required with tls");
        t.client_ca = tls["client_ca"].text();
        s.tls = std::move(t);
    }
    s.max_connections = static_cast<std::size_t>(entry["max_connections"].integer(16, 1, 4096));
    s.buffer_events = static_cast<std::size_t>(entry["buffer_events"].integer(100'000, 2, 100'000'000));
    s.interval_seconds = entry["interval_seconds"].number(1, 0.01, 3600);
    // The upper bound is 64 * 1,048,576 = 67,108,864 bytes, which fits the 32-bit length of a
    // frame.
    s.max_message_bytes = static_cast<std::size_t>(
        entry["max_message_bytes"].integer(static_cast<std::int64_t>(kDefaultMaxMessageBytes), 1024, 64LL << 20));
    // NodeConnection closes after three of these intervals without data, so 120 means 360 seconds
    // of silence.
    s.keep_alive_seconds = entry["keep_alive_seconds"].number(120, 0.1, 3600);
    for (const auto& [msid, volume] : entry["volumes"].map().members()) {
        const std::string name = volume.text();
        if (name.empty()) volume.fail("not a volume name");
        s.volumes[msid] = name;
    }
    entry.declare({"enabled"});
    return s;
}

}  // namespace qv::audit::fpolicy
