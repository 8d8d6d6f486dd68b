/*
 * Sorts wildcard patterns by shape when built, so that a lookup tests a name against literals and
 * plain suffixes by key and tries only the general patterns one by one. The constructor fills the
 * tables and find_match only reads them. The result views text held by the index and must not
 * outlive it.
 */
#include "quorvelmar/audit/match/pattern_index.h"

#include <algorithm>
#include <cstring>

namespace qv::audit {

PatternIndex::PatternIndex(PatternSet patterns) : patterns_(std::move(patterns)) {
    // Each pattern adds at most one key, so keys_ never reallocates and views of its strings stay
    // valid.
    keys_.reserve(patterns_.size());
    for (const std::string& p : patterns_) {
        Wildcard w(p, CaseRule::folded);
        switch (w.form()) {
            case Wildcard::Form::literal:
                exact_.emplace(keys_.emplace_back(w.literal()), p);
                break;
            case Wildcard::Form::anything:
                anything_ = p;
                break;
            case Wildcard::Form::star_then_literal: {
                const std::string_view lit = keys_.emplace_back(w.literal());
                // The literal has at least one character here, since a lone "*" has its own form.
                // "*.locked" goes to dot_suffix_, "*locked" to suffix_.
                if (lit.front() == '.') {
                    dot_suffix_.emplace(lit, p);
                    dot_suffix_max_ = std::max(dot_suffix_max_, lit.size());
                } else {
                    suffix_.emplace(lit, p);
                    suffix_lengths_.push_back(lit.size());
                }
                break;
            }
            case Wildcard::Form::general:
                general_.push_back(std::move(w));
                break;
        }
    }
    // Ascending order lets find_match stop at the first length longer than the name.
    std::sort(suffix_lengths_.begin(), suffix_lengths_.end());
    suffix_lengths_.erase(std::unique(suffix_lengths_.begin(), suffix_lengths_.end()), suffix_lengths_.end());
}

std::optional<std::string_view> PatternIndex::find_match(std::string_view original) const {
    const MatchSubject subject(original, CaseRule::folded);
    const std::string_view name = subject.bytes();
    if (!exact_.empty()) {
        if (auto it = exact_.find(name); it != exact_.end()) return it->second;
    }
    if (!dot_suffix_.empty()) {
        // Every "." whose suffix is no longer than the longest such literal, from the end backwards.
        const std::size_t floor = name.size() > dot_suffix_max_ ? name.size() - dot_suffix_max_ : 0;
        // For "a.tar.gz" and a longest literal of 3, floor is 8 - 3 = 5, so only ".gz" is looked
        // up.
        for (std::size_t end = name.size(); end > floor;) {
            const void* hit = memrchr(name.data() + floor, '.', end - floor);
            if (!hit) break;
            std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(hit) - name.data());
            if (auto it = dot_suffix_.find(name.substr(pos)); it != dot_suffix_.end()) return it->second;
            end = pos;
        }
    }
    for (std::size_t len : suffix_lengths_) {
        if (len > name.size()) break;
        if (auto it = suffix_.find(name.substr(name.size() - len)); it != suffix_.end()) return it->second;
    }
    if (anything_) return anything_;
    if (!general_.empty()) {
        for (const Wildcard& w : general_)
            if (w.matches(subject)) return std::string_view(w.pattern());
    }
    return std::nullopt;
}

}  // namespace qv::audit
