#pragma once
// StateWarnings: the warnings about a lasting state (a mount target that is no mount point, a
// source's file missing, rows in the default partition) written when the state begins and when it
// ends, not at every check while it lasts; the metrics carry the state meanwhile.
//
// Contract: update(key, lines) takes the warnings true of `key` now (e.g. one source's). Each line
// not true at the previous update of `key` is written as a WARNING; each line true then and gone
// now gives one INFO line "✅ Cleared: <line>" (the line's leading warning sign left out). Keys are
// independent; forget_others() drops the keys not named (a source removed by a reload), without a
// line. One thread at a time.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "quorvelmar/logging.h"

namespace qv {

class StateWarnings {
public:
    // Returns the lines written as WARNING now (those that began).
    std::vector<std::string> update(const std::string& key, const std::vector<std::string>& lines, const log::Logger& logger);
    void forget_others(const std::vector<std::string>& keys);
    // Whether `line` is among the warnings true of `key` at its last update.
    bool holds(const std::string& key, const std::string& line) const;

private:
    std::map<std::string, std::set<std::string>> active_;
};

}  // namespace qv
