/*
 * Turns received syslog and CEF text into structs and throws at the first deviation from the
 * expected form. Both parsers move a single index from left to right, so the order of their steps
 * is the order of the fields on the wire. Their errors go through malformed(), which names the
 * offending part and quotes the whole input. Escapes are resolved while parsing, so the lookup
 * methods compare and return plain values.
 */
#include "support/syslog_message.h"

#include <cctype>
#include <stdexcept>

namespace qv::test {

namespace {

// Being noreturn, it acts as a guard: the code after a call may rely on the condition that was
// checked.
[[noreturn]] void malformed(const std::string& what, const std::string& text) {
    throw std::runtime_error("malformed " + what + " in: " + text);
}

// A header field: up to the next space, printable US-ASCII only.
std::string header_token(const std::string& raw, std::size_t& at, const char* name) {
    // The closing space is required and skipped, leaving `at` on the next field, so the calls must
    // follow the header's order. An empty field, or one that runs to the end of the input, is
    // malformed.
    const std::size_t end = raw.find(' ', at);
    if (end == std::string::npos || end == at) malformed(name, raw);
    std::string token = raw.substr(at, end - at);
    // Bytes above 127 are refused whether char is signed or not: they are either negative or
    // greater than 126.
    for (char c : token)
        if (c < 33 || c > 126) malformed(name, raw);
    at = end + 1;
    return token;
}

}  // namespace

// An empty result can also mean a parameter that is present with an empty value; has() tells the
// two apart.
std::string SdElement::param(const std::string& name) const {
    for (const auto& [k, v] : params)
        if (k == name) return v;
    return "";
}

bool SdElement::has(const std::string& name) const {
    for (const auto& [k, v] : params)
        if (k == name) return true;
    return false;
}

Rfc5424Message parse_rfc5424(const std::string& raw) {
    Rfc5424Message m;
    std::size_t at = 0;
    if (raw.empty() || raw[0] != '<') malformed("PRI", raw);
    const std::size_t close = raw.find('>');
    // The bracket must leave room for one to three digits: in `<34>` it is at index 3.
    if (close == std::string::npos || close < 2 || close > 4) malformed("PRI", raw);
    for (std::size_t i = 1; i < close; ++i)
        if (!std::isdigit(static_cast<unsigned char>(raw[i]))) malformed("PRI", raw);
    m.pri = std::stoi(raw.substr(1, close - 1));
    // PRI is facility * 8 + severity, so the highest value is 23 * 8 + 7 = 191.
    if (m.pri > 191) malformed("PRI", raw);
    at = close + 1;
    const std::string version = header_token(raw, at, "VERSION");
    for (char c : version)
        if (!std::isdigit(static_cast<unsigned char>(c))) malformed("VERSION", raw);
    m.version = std::stoi(version);
    m.timestamp = header_token(raw, at, "TIMESTAMP");
    m.hostname = header_token(raw, at, "HOSTNAME");
    m.app_name = header_token(raw, at, "APP-NAME");
    m.procid = header_token(raw, at, "PROCID");
    m.msgid = header_token(raw, at, "MSGID");
    if (m.hostname.size() > 255 || m.app_name.size() > 48 || m.procid.size() > 128 || m.msgid.size() > 32)
        malformed("header field length", raw);

    // Remembered so that structured_data can be cut out exactly as received, with its escapes
    // intact.
    const std::size_t sd_start = at;
    if (at < raw.size() && raw[at] == '-') {
        ++at;
    } else {
        // Elements follow one another without a space, as in `[a x="1"][b]`; a space after a
        // closing bracket ends the structured data.
        while (at < raw.size() && raw[at] == '[') {
            SdElement e;
            ++at;
            while (at < raw.size() && raw[at] != ' ' && raw[at] != ']') {
                if (raw[at] == '=' || raw[at] == '"') malformed("SD-ID", raw);
                e.id += raw[at++];
            }
            if (e.id.empty()) malformed("SD-ID", raw);
            // Exactly one space precedes a parameter: a second one would be read as the first
            // character of the name and refused.
            while (at < raw.size() && raw[at] == ' ') {
                ++at;
                std::string name;
                while (at < raw.size() && raw[at] != '=') {
                    const char c = raw[at];
                    if (c == ' ' || c == ']' || c == '"' || c < 33 || c > 126) malformed("PARAM-NAME", raw);
                    name += raw[at++];
                }
                // The name loop stopped at '=' or at the end of the input. The bound on at + 1
                // covers both cases and keeps the look at the opening quote in range; the step of
                // 2 then skips `="`.
                if (name.empty() || name.size() > 32 || at + 1 >= raw.size() || raw[at + 1] != '"')
                    malformed("SD-PARAM", raw);
                at += 2;
                std::string value;
                for (;;) {
                    if (at >= raw.size()) malformed("PARAM-VALUE (unterminated)", raw);
                    const char c = raw[at++];
                    if (c == '"') break;
                    if (c == ']') malformed("PARAM-VALUE (unescaped ])", raw);
                    // A backslash escapes just a quote, a backslash or a closing bracket: `a\]b`
                    // becomes `a]b`. Before another character it is ordinary data and stays in the
                    // value.
                    if (c == '\\' && at < raw.size() && (raw[at] == '"' || raw[at] == '\\' || raw[at] == ']')) {
                        value += raw[at++];
                        continue;
                    }
                    value += c;
                }
                e.params.emplace_back(std::move(name), std::move(value));
            }
            if (at >= raw.size() || raw[at] != ']') malformed("SD-ELEMENT end", raw);
            ++at;
            m.elements.push_back(std::move(e));
        }
        // Reached without elements when the field starts with neither '-' nor '['.
        if (m.elements.empty()) malformed("STRUCTURED-DATA", raw);
    }
    m.structured_data = raw.substr(sd_start, at - sd_start);
    // MSG is optional: a message may end right after the structured data, leaving msg empty.
    if (at == raw.size()) return m;
    if (raw[at] != ' ') malformed("space before MSG", raw);
    ++at;
    // compare() accepts `at` equal to the length, so a message ending in the separating space
    // gives an empty msg.
    if (raw.compare(at, 3, "\xEF\xBB\xBF") == 0) {
        m.bom = true;
        at += 3;
    }
    m.msg = raw.substr(at);
    return m;
}

// With repeated keys the first value wins; use has() to tell an empty value from a missing key.
std::string CefMessage::ext(const std::string& key) const {
    for (const auto& [k, v] : extensions)
        if (k == key) return v;
    return "";
}

bool CefMessage::has(const std::string& key) const {
    for (const auto& [k, v] : extensions)
        if (k == key) return true;
    return false;
}

CefMessage parse_cef(const std::string& text) {
    if (text.rfind("CEF:", 0) != 0) malformed("CEF prefix", text);
    std::vector<std::string> header;
    std::string field;
    std::size_t at = 4;
    // Seven fields must each be closed by their own '|', so text that ends right after the
    // severity is malformed. What follows the seventh is the extension part, which may be empty.
    while (header.size() < 7) {
        if (at >= text.size()) malformed("CEF header (fewer than 8 fields)", text);
        const char c = text[at++];
        // In the header a backslash may precede only '|' or another backslash; '=' needs no escape
        // here.
        if (c == '\\') {
            if (at >= text.size() || (text[at] != '|' && text[at] != '\\')) malformed("CEF header escape", text);
            field += text[at++];
        } else if (c == '|') {
            header.push_back(std::move(field));
            field.clear();
        } else {
            if (c == '\n' || c == '\r') malformed("CEF header (line break)", text);
            field += c;
        }
    }
    CefMessage m;
    m.version = header[0];
    m.vendor = header[1];
    m.product = header[2];
    m.product_version = header[3];
    m.signature_id = header[4];
    m.name = header[5];
    m.severity = header[6];

    // Extensions: a key is a run of word characters after a space (or the start) followed by an
    // unescaped '='; its value runs to the space before the next key.
    const std::string ext = text.substr(at);
    std::vector<std::pair<std::size_t, std::size_t>> keys;  // (key start, '=' position)
    for (std::size_t i = 0; i < ext.size(); ++i) {
        // Skips the escaped character, so that `\=` in a value is not taken for the end of a key.
        if (ext[i] == '\\') {
            ++i;
            continue;
        }
        if (ext[i] != '=') continue;
        std::size_t k = i;
        while (k > 0 && (std::isalnum(static_cast<unsigned char>(ext[k - 1])) || ext[k - 1] == '_')) --k;
        if (k == i || (k > 0 && ext[k - 1] != ' ')) malformed("CEF extension (unescaped '=' in a value)", text);
        keys.emplace_back(k, i);
    }
    if (!ext.empty() && (keys.empty() || keys.front().first != 0)) malformed("CEF extension start", text);
    for (std::size_t n = 0; n < keys.size(); ++n) {
        const std::size_t value_start = keys[n].second + 1;
        // The value stops one short of the next key, leaving out the separating space; the check
        // above ensures that this space exists.
        const std::size_t value_end = n + 1 < keys.size() ? keys[n + 1].first - 1 : ext.size();
        std::string value;
        for (std::size_t i = value_start; i < value_end; ++i) {
            const char c = ext[i];
            if (c == '\n' || c == '\r') malformed("CEF extension (raw line break)", text);
            if (c != '\\') {
                value += c;
                continue;
            }
            // A backslash right before the separating space has nothing left to escape within its
            // value.
            if (++i >= value_end) malformed("CEF extension escape", text);
            switch (ext[i]) {
                case '\\': value += '\\'; break;
                case '=': value += '='; break;
                case 'n': value += '\n'; break;
                case 'r': value += '\r'; break;
                default: malformed("CEF extension escape", text);
            }
        }
        m.extensions.emplace_back(ext.substr(keys[n].first, keys[n].second - keys[n].first), std::move(value));
    }
    return m;
}

}  // namespace qv::test
