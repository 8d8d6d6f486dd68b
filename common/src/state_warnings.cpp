/*
 * Remembers per key which warning lines currently hold, so that a lasting condition is logged when
 * it begins and again when it clears, not on every update. Callers pass the complete set each
 * time, because a line left out counts as cleared.
 */
#include "quorvelmar/state_warnings.h"

#include <algorithm>
#include <string_view>

namespace qv {

namespace {

// The line without its leading warning sign and spaces.
std::string_view without_sign(std::string_view line) {
    // The longer form comes first: the short sign is its prefix and would leave an invisible
    // variation selector behind.
    for (std::string_view sign : {"⚠️", "⚠"})
        if (line.substr(0, sign.size()) == sign) {
            line.remove_prefix(sign.size());
            break;
        }
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return line;
}

}  // namespace

std::vector<std::string> StateWarnings::update(const std::string& key, const std::vector<std::string>& lines,
                                               const log::Logger& logger) {
    // A new key starts with an empty set, so its lines all count as begun.
    std::set<std::string>& before = active_[key];
    std::set<std::string> now(lines.begin(), lines.end());
    std::vector<std::string> began;
    for (const std::string& line : lines)
        if (!before.count(line) && std::find(began.begin(), began.end(), line) == began.end()) {
            logger.warning("{}", line);
            began.push_back(line);
        }
    for (const std::string& line : before)
        if (!now.count(line)) logger.info("✅ Cleared: {}", without_sign(line));
    before = std::move(now);
    return began;
}

// Dropped keys log no clearing line, and their warnings count as new if the key returns.
void StateWarnings::forget_others(const std::vector<std::string>& keys) {
    const std::set<std::string> kept(keys.begin(), keys.end());
    for (auto it = active_.begin(); it != active_.end();) it = kept.count(it->first) ? std::next(it) : active_.erase(it);
}

bool StateWarnings::holds(const std::string& key, const std::string& line) const {
    auto it = active_.find(key);
    return it != active_.end() && it->second.count(line) > 0;
}

}  // namespace qv
