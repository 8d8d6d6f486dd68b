/*
 * Converts severities to their lower-case names and back through one table; parsing ignores case.
 */
#include "quorvelmar/finding.h"

#include <array>

#include "quorvelmar/text.h"

namespace qv {

namespace {
// A name's index is the numeric value of its Severity, so the order must follow the enum.
constexpr std::array<std::string_view, 5> kSeverityNames{"info", "low", "medium", "high", "critical"};
}

std::string_view severity_name(Severity severity) { return kSeverityNames[static_cast<std::size_t>(severity)]; }

std::optional<Severity> parse_severity(std::string_view text) {
    const std::string lower = to_lower(std::string(text));
    for (std::size_t i = 0; i < kSeverityNames.size(); ++i)
        if (lower == kSeverityNames[i]) return static_cast<Severity>(i);
    return std::nullopt;
}

}  // namespace qv
