#pragma once
// Strict readers of what a syslog peer received, written from RFC 5424 and the CEF rules, so that
// the tests check each field of the output's messages and not just a substring of them. Each throws
// std::runtime_error naming what is malformed.

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

struct SdElement {
    std::string id;
    std::vector<std::pair<std::string, std::string>> params;  // values unescaped, in order
    // The first value of `name`; "" when absent.
    std::string param(const std::string& name) const;
    bool has(const std::string& name) const;
};

struct Rfc5424Message {
    int pri = -1;
    int version = -1;
    std::string timestamp, hostname, app_name, procid, msgid;
    std::string structured_data;  // as on the wire, "-" when none
    std::vector<SdElement> elements;
    bool bom = false;  // MSG began with the UTF-8 BOM (not part of msg)
    std::string msg;
};

// One message without framing: "<PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID SD [MSG]".
Rfc5424Message parse_rfc5424(const std::string& raw);

struct CefMessage {
    std::string version, vendor, product, product_version, signature_id, name, severity;  // unescaped
    std::vector<std::pair<std::string, std::string>> extensions;  // values unescaped, in order
    std::string ext(const std::string& key) const;  // "" when absent
    bool has(const std::string& key) const;
};

// "CEF:0|Vendor|Product|Version|SignatureID|Name|Severity|key=value key=value …"
CefMessage parse_cef(const std::string& text);

}  // namespace qv::test
