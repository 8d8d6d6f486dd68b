#pragma once
// The settings of one `audit_sources[]` entry of "type": "fpolicy": an FPolicy external server
// that ONTAP's nodes connect to. Parsed once (start, reload and --check share the parse).

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "quorvelmar/audit/fpolicy/framing.h"
#include "quorvelmar/settings_reader.h"

namespace qv::audit::fpolicy {

struct FpolicyTlsSettings {
    std::string certificate;  // `certificate`: PEM file of the server's certificate chain. Required
    std::string key;          // `key`: PEM file of its private key. Required
    // `client_ca`: PEM file of the CAs a node's certificate must chain to; set, a node without a
    // valid certificate is refused (ONTAP's -ssl-option mutual-auth). Default: "" (none asked for)
    std::string client_ca;

    bool operator==(const FpolicyTlsSettings&) const = default;
};

struct FpolicySourceSettings {
    std::string name;    // `name`: required, unique among the sources
    std::string listen;  // `listen`: "HOST:PORT" or "[IPv6]:PORT" to bind. Required
    // `svm`: the SVM's name, the records' source_system. One of `svm` and `svm_by_vsuuid` is required.
    std::string svm;
    // `svm_by_vsuuid`: VsUUID -> SVM name, for a listener that serves several SVMs; a node whose
    // handshake names another VsUUID is refused. Default: empty
    std::map<std::string, std::string> svm_by_vsuuid;
    std::string policy_name;  // `policy_name`: a handshake for any other policy is refused. Required
    std::optional<FpolicyTlsSettings> tls;    // `tls`. Default: none (plain TCP, -ssl-option no-auth)
    std::size_t max_connections = 16;         // `max_connections`: node connections at once. Default: 16
    std::size_t buffer_events = 100'000;      // `buffer_events`: notifications held. Default: 100,000
    double interval_seconds = 1;              // `interval_seconds`: the source's own cycle. Default: 1
    std::size_t max_message_bytes = kDefaultMaxMessageBytes;  // `max_message_bytes`. Default: 1 MiB
    // `keep_alive_seconds`: the engine's -keep-alive-interval; a connection silent for three of them
    // is closed. Default: 120 (ONTAP's default)
    double keep_alive_seconds = 120;
    // `volumes`: VolMsid -> volume name, for object_name "(volume);path". Default: empty
    std::map<std::string, std::string> volumes;

    // The SVM of a handshake's VsUUID; nullopt when the source does not serve it.
    std::optional<std::string> svm_of(const std::string& vs_uuid) const;

    bool operator==(const FpolicySourceSettings&) const = default;
};

// True when the entry is an fpolicy source (`type` "fpolicy"); an absent `type` is a file source.
bool is_fpolicy_entry(const SettingsNode& entry);
// Throws SettingsError naming the key, e.g. "audit_sources[1].listen: ...".
FpolicySourceSettings parse_fpolicy_source(const SettingsNode& entry);

}  // namespace qv::audit::fpolicy
