/*
 * Compiles a case-insensitive PCRE2 pattern once and tells whether it occurs anywhere in a
 * subject. Searches share the compiled code and its limits, while the match data belongs to the
 * calling thread. A search that PCRE2 ends with an error, such as a limit reached, counts as no
 * match.
 */
#include "quorvelmar/audit/match/regex_pattern.h"

#include <cstdint>
#include <stdexcept>

// Has to come before pcre2.h, which uses it to map the generic names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace qv::audit {

namespace {

// Backtracking steps of one search; a path is short, so a legitimate search needs far fewer.
constexpr std::uint32_t kMatchLimit = 1'000'000;
// Bounds nested backtracking in the interpreter; JIT code does not use this limit.
constexpr std::uint32_t kDepthLimit = 10'000;

struct MatchDataDeleter {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

// One pair is enough: only whether there is a match matters (a result of 0 still means a match).
pcre2_match_data* thread_match_data() {
    thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create(1, nullptr));
    return data.get();
}

}  // namespace

// Owns both PCRE2 objects, hence no copies. They start as null, which the free functions accept,
// so a constructor that throws halfway still cleans up.
struct RegexPattern::Compiled {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    bool jit = false;

    Compiled() = default;
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;
    ~Compiled() {
        pcre2_match_context_free(context);
        pcre2_code_free(code);
    }
};

RegexPattern::RegexPattern(std::string pattern) : pattern_(std::move(pattern)) {
    auto compiled = std::make_shared<Compiled>();
    int error = 0;
    PCRE2_SIZE offset = 0;
    compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(),
                                   PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (compiled->code == nullptr) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw std::invalid_argument(fmt::format("Invalid regular expression '{}': {} at offset {}", pattern_,
                                                reinterpret_cast<const char*>(message), offset));
    }
    // A failure here is not an error: pcre2_match then uses the interpreter.
    compiled->jit = pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE) == 0;
    compiled->context = pcre2_match_context_create(nullptr);
    if (compiled->context == nullptr) throw std::bad_alloc();
    pcre2_set_match_limit(compiled->context, kMatchLimit);
    pcre2_set_depth_limit(compiled->context, kDepthLimit);
    compiled_ = std::move(compiled);
}

namespace {

bool run_search(const pcre2_code* code, pcre2_match_context* context, std::string_view subject,
                std::uint32_t options) {
    pcre2_match_data* data = thread_match_data();
    if (data == nullptr) return false;
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options, data,
                         context);
    return rc >= 0;
}

}  // namespace

// PCRE2 checks the subject's encoding first, so invalid UTF-8 gives false.
bool RegexPattern::search(std::string_view subject) const {
    return run_search(compiled_->code, compiled_->context, subject, 0);
}

// The caller must already know that the subject is valid UTF-8; without the check PCRE2's
// behaviour on other bytes is undefined.
bool RegexPattern::search_valid_utf8(std::string_view subject) const {
    return run_search(compiled_->code, compiled_->context, subject, PCRE2_NO_UTF_CHECK);
}

}  // namespace qv::audit
