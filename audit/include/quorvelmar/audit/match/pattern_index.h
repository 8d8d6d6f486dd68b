#pragma once
// An immutable set of wildcard patterns that finds, for one name, a pattern matching it as a whole,
// at a cost that does not grow with the number of literal patterns. Matching ignores case (SMB
// names do, and ransomware writes ".WNCRY" as often as ".wncry"): a name is matched exactly when
// one of the patterns, compared one by one with wildcard_match(p, name, CaseRule::folded), would
// match it; the pattern returned, as stored, always matches so.
//
// Literal patterns and "*" followed by a literal ("*.locked", "*_readme.txt") are looked up, folded,
// in hash tables by the folded name's suffixes: those that begin at a "." for literals that start with one, else
// those of each length present. Only patterns with other wildcards are run through the matcher.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quorvelmar/audit/match/wildcard.h"

namespace qv::audit {

class PatternIndex {
public:
    using PatternSet = std::unordered_set<std::string>;

    PatternIndex() = default;
    explicit PatternIndex(PatternSet patterns);
    // Views point into patterns(): neither copyable nor movable.
    PatternIndex(const PatternIndex&) = delete;
    PatternIndex& operator=(const PatternIndex&) = delete;

    const PatternSet& patterns() const { return patterns_; }
    std::size_t size() const { return patterns_.size(); }
    bool empty() const { return patterns_.empty(); }
    bool contains(std::string_view pattern) const { return patterns_.count(std::string(pattern)) != 0; }

    // A pattern of the set that matches the whole of `name`; which one, when several do, is not fixed.
    // The view lives as long as the index.
    std::optional<std::string_view> find_match(std::string_view name) const;

private:
    using Table = std::unordered_map<std::string_view, std::string_view>;  // literal -> its pattern

    PatternSet patterns_;
    std::vector<std::string> keys_;  // the folded literals the tables view (reserved: never moved)
    Table exact_;         // literal patterns
    Table dot_suffix_;    // "*" + literal beginning with "."
    Table suffix_;        // "*" + any other literal
    std::vector<std::size_t> suffix_lengths_;  // distinct byte lengths of suffix_'s keys
    std::size_t dot_suffix_max_ = 0;
    std::optional<std::string_view> anything_;  // "*"
    std::vector<Wildcard> general_;
};

}  // namespace qv::audit
