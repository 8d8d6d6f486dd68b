#pragma once
// One compiled PCRE2 regular expression for unanchored, case-insensitive searches in UTF-8 text.
// Compiled once (JIT where available); every search runs under a match limit, so no subject can
// stall the caller: a search that hits a limit counts as no match. Searches are thread-safe.

#include <memory>
#include <string>
#include <string_view>

namespace qv::audit {

class RegexPattern {
public:
    // Throws std::invalid_argument naming the pattern when it does not compile.
    explicit RegexPattern(std::string pattern);

    const std::string& pattern() const { return pattern_; }
    // True when the pattern matches anywhere in `subject`. False on no match, on a limit hit and
    // on any other matching error (such as a subject that is not UTF-8).
    bool search(std::string_view subject) const;
    // The same, for a subject the caller already knows to be well-formed UTF-8 (plain ASCII, say):
    // PCRE2 skips its own check of the subject, which otherwise runs again for every pattern.
    bool search_valid_utf8(std::string_view subject) const;

private:
    struct Compiled;
    std::string pattern_;
    std::shared_ptr<const Compiled> compiled_;
};

}  // namespace qv::audit
