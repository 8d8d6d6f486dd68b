/*
 * Splits a payload into its type and body, and builds payloads of the same shape. A payload is an
 * XML header, a blank-line separator and a body whose byte count the header states. Parsing finds
 * the header's end, reads the type and length from it, then takes exactly that many bytes.
 * Malformed headers throw MessageError.
 */
#include "quorvelmar/audit/fpolicy/message.h"

#include <fmt/format.h>

#include "quorvelmar/audit/events/event_values.h"
#include "quorvelmar/text.h"
#include "safe_xml.h"

namespace qv::audit::fpolicy {

namespace {

constexpr std::string_view kHeaderEnd = "</Header>";

bool only_padding(std::string_view rest) {
    for (char c : rest)
        if (c != '\0' && c != '\n' && c != '\r' && c != ' ' && c != '\t') return false;
    return true;
}

}  // namespace

Message parse_message(std::string_view payload) {
    // Header and body are two XML documents back to back, which one parse would reject, so the
    // header is cut off by text search first.
    const std::size_t end = payload.find(kHeaderEnd);
    if (end == std::string_view::npos) throw MessageError("a message without </Header>");
    const std::string_view header_text = payload.substr(0, end + kHeaderEnd.size());
    std::string_view rest = payload.substr(header_text.size());

    const xml::Document header(header_text, "the message header");
    if (xml::name(header.root()) != "Header") throw MessageError("the message header's root is not Header");
    Message m;
    const std::optional<std::string> type = xml::child_text(header.root(), "NotfType");
    if (!type || type->empty()) throw MessageError("a message header without NotfType");
    m.type = *type;

    const std::optional<std::string> length_text = xml::child_text(header.root(), "ContentLen");
    if (!length_text) {
        // A missing length is accepted when nothing but padding follows, since then there is no
        // body to lose.
        if (!only_padding(rest)) throw MessageError(fmt::format("a {} header without ContentLen before a body", m.type));
        return m;
    }
    const std::optional<std::int64_t> length = parse_decimal_integer(*length_text);
    if (!length || *length < 0)
        throw MessageError(fmt::format("a {} header whose ContentLen is no length: \"{}\"", m.type, *length_text));
    if (*length == 0) return m;
    // ContentLen does not count the separator. For a 5-byte body from build_payload, 8 bytes
    // follow the header: two newlines, the body and a NUL. Removing the newlines leaves 6, of
    // which 5 are taken and the NUL is ignored.
    if (starts_with(rest, "\r\n\r\n")) rest.remove_prefix(4);
    else if (starts_with(rest, "\n\n")) rest.remove_prefix(2);
    if (static_cast<std::uint64_t>(*length) > rest.size())
        throw MessageError(fmt::format("a {} header's ContentLen {} exceeds the {} bytes that follow it", m.type, *length,
                                       rest.size()));
    m.body.assign(rest.substr(0, static_cast<std::size_t>(*length)));
    return m;
}

// The type is inserted without escaping, so it must be a plain name. The body is expected to be
// finished XML, and the length covers neither the newlines nor the closing NUL.
std::string build_payload(std::string_view type, std::string_view body) {
    std::string out = fmt::format(
        "<?xml version=\"1.0\"?><Header><NotfType>{}</NotfType><ContentLen>{}</ContentLen>"
        "<DataFormat>XML</DataFormat></Header>",
        type, body.size());
    if (!body.empty()) {
        out += "\n\n";
        out += body;
    }
    out.push_back('\0');
    return out;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Working through the input once keeps the ampersand of an entity just written from being
    // escaped again.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace qv::audit::fpolicy
