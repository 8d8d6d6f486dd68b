// The event converters on any text: ISO timestamps, IP addresses, integers, object paths and
// extensions. Checked against independent references where one exists (inet_pton, from_chars) and
// against their own round trips.

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "quorvelmar/audit/events/event_values.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"

namespace {

using qv::fuzz::check;

// The integer rule written another way: trim, sign, digits with single "_" between, from_chars.
std::optional<std::int64_t> reference_int(std::string_view text) {
    // For example " +1_000 " loses its blanks, plus and underscore and gives 1000.
    std::string_view s = qv::trim(text);
    std::string digits;
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        // from_chars accepts a leading minus but no plus, so only the minus is copied.
        if (s[0] == '-') digits.push_back('-');
        i = 1;
    }
    // True wherever a digit must come next: at the start, after a sign and after an underscore. If
    // it is still true at the end, the text was empty, a lone sign or ended in an underscore.
    bool need_digit = true;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c >= '0' && c <= '9') {
            digits.push_back(c);
            need_digit = false;
        } else if (c == '_' && !need_digit) {
            need_digit = true;
        } else {
            return std::nullopt;
        }
    }
    if (need_digit) return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // A number beyond 64 bits, such as 9223372036854775808, gives no value instead of a wrapped
    // one.
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using namespace qv::audit;

    if (auto t = parse_iso_timestamp(text)) {
        qv::CivilTime c = qv::civil_from_micros(t->micros);
        // Years 0 and 10000 are allowed because a UTC offset can carry a time over the edge:
        // midnight on 0001-01-01 at +01:00 falls in year 0.
        check(c.year >= 0 && c.year <= 10000, "timestamp year range");
        auto again = parse_iso_timestamp(qv::format_iso_utc(*t));
        check(!again || again->micros == t->micros, "timestamp round trip");
        check(again.has_value() || c.year < 1 || c.year > 9999, "formatted timestamp reads back");
    }

    // inet_pton reads a C string and would stop at an embedded NUL, so such texts are left out of
    // the comparison, as are those with a zone or a slash.
    if (text.find('\0') == std::string_view::npos && text.find('%') == std::string_view::npos &&
        text.find('/') == std::string_view::npos) {
        std::string z(text);
        unsigned char buf[16];
        bool reference = inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
        check(is_ip_address(text) == reference, "IP address agrees with inet_pton");
    }
    if (is_ip_address(text)) check(text.find_first_of(" \t\r\n") == std::string_view::npos || text.find('%') != std::string_view::npos,
                                   "no blanks outside a zone");

    check(parse_decimal_integer(text) == reference_int(text), "integer agrees with reference");
    // Checked one way only: 3000000000 fits the reference but not an int32, so a missing result is
    // accepted.
    if (auto v = parse_decimal_int32(text)) check(reference_int(text) == std::optional<std::int64_t>(*v), "int32 value");
    if (auto v = parse_digits_int32(text)) check(text.find_first_not_of("0123456789") == std::string_view::npos, "digits only");

    auto path = extract_file_path(text);
    check(path.has_value() == !text.empty(), "path null only for empty name");
    // The size test must come first, or the subtraction would wrap and substr would throw.
    if (path) check(text.size() >= path->size() && text.substr(text.size() - path->size()) == *path, "path is a suffix");
    if (auto ext = extract_file_extension(text)) {
        check(ext->find('/') == std::string::npos, "extension has no slash");
        // Lowering a second time must change nothing; texts with broken UTF-8 are exempt.
        if (qv::is_valid_utf8(text)) check(qv::to_lower(*ext) == *ext, "extension is lower case");
    }
    (void)path_extension(text);
    return 0;
}
