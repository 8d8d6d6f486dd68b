/*
 * Reads a configuration through nodes that check type and range, and notes what was asked for, so
 * that keys nobody asked for can be reported. SettingsReader::root() gives the first node, and
 * each step down makes another with a path for messages and a pattern for bookkeeping. The nodes
 * write into the reader's one Known record, so the reader must outlive them. unknown_keys()
 * compares the document with that record and belongs after all reading, since a key not yet read
 * would be listed as unknown.
 */
#include "quorvelmar/settings_reader.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "quorvelmar/text.h"

namespace qv {

namespace {

// Patterns join their steps with bytes no key of a configuration is expected to hold, so that a
// key with a dot in it cannot pass for a nested one.
constexpr char kMember = '\x1f';  // between a map's pattern and a member's name
constexpr char kItem = '\x1e';    // after a list's pattern, for its items
constexpr std::string_view kAnyKey = "\x1d";  // the member name of a map with free keys

// List items share one pattern and free keys share kAnyKey, so patterns carry no index or free
// name, while member_path and item_path keep them for messages, as in "a[0].b".
std::string member_pattern(const std::string& pattern, std::string_view key) {
    return pattern.empty() ? std::string(key) : pattern + kMember + std::string(key);
}

std::string member_path(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string item_path(const std::string& path, std::size_t index) { return fmt::format("{}[{}]", path, index); }

// A range bound as people write it: "1000000", not "1e+06".
std::string bound_text(double d) {
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return fmt::format("{}", static_cast<long long>(d));
    return format_real(d);
}

std::string shown(const Json& v) {
    std::string text = to_json_text(v);  // ASCII only: cutting it cannot split a character
    constexpr std::size_t kMax = 60;
    if (text.size() > kMax) text = text.substr(0, kMax) + "...";
    return text;
}

// Edit distance with adjacent swaps counted once ("enabeld" is one step from "enabled"), case
// ignored.
std::size_t spelling_distance(std::string_view a, std::string_view b) {
    const std::string x = to_lower(a), y = to_lower(b);
    const std::size_t n = x.size(), m = y.size();
    // d[i][j] is the distance between the first i characters of x and the first j of y, so the
    // first row and column are pure insertions or deletions.
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // For "enabeld" and "enabled" the swap at i = j = 6 gives d[4][4] + 1 = 1, where two
            // substitutions would give 2.
            if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

}  // namespace

struct SettingsReader::Known {
    std::unordered_set<std::string> keys;      // member patterns asked for
    std::unordered_map<std::string, std::vector<std::string>> names;  // map pattern → known names, in order
    std::unordered_set<std::string> free_maps;  // map patterns whose every key is known
    std::unordered_set<std::string> as_is;      // patterns whose subtree is known wholesale

    void add(const std::string& map_pattern, std::string_view name) {
        // A key asked for again, as for each item of a list, adds no second name, so suggestions
        // see each name once.
        if (keys.insert(member_pattern(map_pattern, name)).second) names[map_pattern].emplace_back(name);
    }
};

// ---- SettingsNode --------------------------------------------------------------------------

void SettingsNode::fail(std::string_view what) const {
    // Throws on either branch; callers rely on that and go on without a return after it.
    if (present()) throw SettingsError(fmt::format("{}: {} (got {})", path_, what, shown(*value_)));
    throw SettingsError(fmt::format("{}: {}", path_, what));
}

SettingsNode SettingsNode::operator[](std::string_view key) const {
    // Noted before the lookup, so a key that is absent is known all the same and can be suggested
    // for a misspelt one.
    reader_->known_->add(pattern_, key);
    const Json* member = nullptr;
    if (const Json* v = present_value()) {
        if (!v->is_object()) fail("not a map");
        if (auto it = v->find(key); it != v->end()) member = &*it;
    }
    // A missing member gives a node without a value, not an error, so a chain of [] through
    // missing maps ends in the fallback.
    return SettingsNode(reader_, member, member_path(path_, key), member_pattern(pattern_, key));
}

std::string SettingsNode::text(std::string_view fallback) const {
    std::optional<std::string> t = optional_text();
    return t ? *t : std::string(fallback);
}

std::optional<std::string> SettingsNode::optional_text() const {
    const Json* v = present_value();
    if (!v) return std::nullopt;
    if (!v->is_string()) fail("not a text");
    return v->get<std::string>();
}

std::string SettingsNode::choice(std::initializer_list<std::string_view> allowed, std::string_view fallback) const {
    std::string names;
    for (std::string_view a : allowed) names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", a);
    const Json* v = present_value();
    if (!v) return std::string(fallback);
    if (v->is_string()) {
        const std::string& t = v->get_ref<const std::string&>();
        if (std::find(allowed.begin(), allowed.end(), std::string_view(t)) != allowed.end()) return t;
    }
    fail("not one of " + names);
}

std::optional<double> SettingsNode::optional_number(double min, double max, NumberTexts texts) const {
    const Json* v = present_value();
    if (!v) return std::nullopt;
    std::optional<double> d;
    if (v->is_number()) d = v->get<double>();
    else if (texts == NumberTexts::read && v->is_string()) d = read_number(*v);
    // An empty d stands for a wrong type or an unreadable text, so one test covers these and the
    // range, whose ends are included.
    if (!d || !std::isfinite(*d) || *d < min || *d > max)
        fail(fmt::format("not a number from {} to {}", bound_text(min), bound_text(max)));
    return d;
}

double SettingsNode::number(double fallback, double min, double max, NumberTexts texts) const {
    return optional_number(min, max, texts).value_or(fallback);
}

std::optional<std::int64_t> SettingsNode::optional_integer(std::int64_t min, std::int64_t max) const {
    const Json* v = present_value();
    if (!v) return std::nullopt;
    std::optional<std::int64_t> n;
    // Tested first because is_number_integer() is also true for unsigned numbers; one above the
    // int64 maximum leaves n empty and fails below.
    if (v->is_number_unsigned()) {
        if (v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            n = static_cast<std::int64_t>(v->get<std::uint64_t>());
    } else if (v->is_number_integer()) {
        n = v->get<std::int64_t>();
    } else if (v->is_number_float()) {
        // 300.0 is whole; the bound keeps the conversion defined.
        const double d = v->get<double>();
        // 9e18 lies below 2^63, about 9.22e18. 300.0 becomes 300, while 300.5 leaves n empty.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e18) n = static_cast<std::int64_t>(d);
    }
    if (!n || *n < min || *n > max) fail(fmt::format("not a whole number from {} to {}", min, max));
    return n;
}

std::int64_t SettingsNode::integer(std::int64_t fallback, std::int64_t min, std::int64_t max) const {
    return optional_integer(min, max).value_or(fallback);
}

// Unlike boolean(), takes a value of whatever type and leaves the decision to is_truthy; the
// fallback serves only when there is no value at all.
bool SettingsNode::truth(bool fallback) const { return value_ ? is_truthy(*value_) : fallback; }

bool SettingsNode::boolean(bool fallback) const {
    const Json* v = present_value();
    if (!v) return fallback;
    if (!v->is_boolean()) fail("not true or false");
    return v->get<bool>();
}

std::vector<std::string> SettingsNode::texts(std::vector<std::string> fallback) const {
    const Json* v = present_value();
    // An empty list is a value and comes back empty; the fallback stands in only for an absent
    // one.
    if (!v) return fallback;
    if (!v->is_array()) fail("not a list of texts");
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const Json& item : *v) {
        if (!item.is_string()) fail("not a list of texts");
        out.push_back(item.get<std::string>());
    }
    return out;
}

const SettingsNode& SettingsNode::map() const {
    if (const Json* v = present_value(); v && !v->is_object()) fail("not a map");
    return *this;
}

// Each item gets its own path but the same pattern, so a key read from one item is known in all.
std::vector<SettingsNode> SettingsNode::items() const {
    std::vector<SettingsNode> out;
    const Json* v = present_value();
    if (!v) return out;
    if (!v->is_array()) fail("not a list");
    out.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i)
        out.push_back(SettingsNode(reader_, &(*v)[i], item_path(path_, i), pattern_ + kItem));
    return out;
}

std::vector<std::pair<std::string, SettingsNode>> SettingsNode::members() const {
    std::vector<std::pair<std::string, SettingsNode>> out;
    const Json* v = present_value();
    if (!v) return out;
    if (!v->is_object()) fail("not a map");
    // From here on no key of this map is reported as unknown; the members share one pattern, so
    // what is read below one is known below the others.
    reader_->known_->free_maps.insert(pattern_);
    for (const auto& [key, value] : v->items())
        out.emplace_back(key, SettingsNode(reader_, &value, member_path(path_, key), member_pattern(pattern_, kAnyKey)));
    return out;
}

// Lists the names without marking them as known, so unknown_keys() still reports those that are
// not read, declared or opened through members().
std::vector<std::string> SettingsNode::keys() const {
    std::vector<std::string> out;
    const Json* v = present_value();
    if (!v) return out;
    if (!v->is_object()) fail("not a map");
    for (const auto& [key, value] : v->items()) out.push_back(key);
    return out;
}

Json SettingsNode::as_is() const {
    // Noted even when the value is absent, which then comes back as a null Json.
    reader_->known_->as_is.insert(pattern_);
    return value_ ? *value_ : Json();
}

// Makes the keys known and open to suggestion without reading them.
void SettingsNode::declare(std::initializer_list<std::string_view> keys) const {
    for (std::string_view key : keys) reader_->known_->add(pattern_, key);
}

// ---- SettingsReader ------------------------------------------------------------------------

SettingsReader::SettingsReader(const Json& document) : document_(document), known_(std::make_unique<Known>()) {}

// Defined here, where Known is complete, because unique_ptr needs the full type to delete it.
SettingsReader::~SettingsReader() = default;

SettingsNode SettingsReader::root() {
    if (!document_.is_object()) throw SettingsError("the configuration is not a map");
    return SettingsNode(this, &document_, "", "");
}

std::vector<std::string> SettingsReader::unknown_keys() const {
    std::vector<std::string> lines;
    const Known& known = *known_;

    auto suggestion = [&](const std::string& map_pattern, const std::string& key) -> std::optional<std::string> {
        auto it = known.names.find(map_pattern);
        if (it == known.names.end()) return std::nullopt;
        std::optional<std::string> best;
        std::size_t best_distance = 0;
        for (const std::string& name : it->second) {
            // For "enabeld" and "enabled" the limit is 7 / 3 = 2 and the distance 1, so the name
            // is offered; a three-letter key allows one step.
            const std::size_t d = spelling_distance(key, name);
            // Close enough to be a slip: a third of the shorter name, at least one step.
            const std::size_t limit = std::max<std::size_t>(1, std::min(key.size(), name.size()) / 3);
            // On equal distance the name asked for first stays.
            if (d <= limit && (!best || d < best_distance)) {
                best = name;
                best_distance = d;
            }
        }
        return best;
    };

    // Walks a value whose own pattern is known.
    auto walk = [&](auto& self, const Json& value, const std::string& pattern, const std::string& path) -> void {
        if (known.as_is.count(pattern)) return;
        if (value.is_array()) {
            for (std::size_t i = 0; i < value.size(); ++i) self(self, value[i], pattern + kItem, item_path(path, i));
            return;
        }
        if (!value.is_object()) return;
        for (const auto& [key, member] : value.items()) {
            std::string child = member_pattern(pattern, key);
            // A key asked for by name keeps its own pattern even in a free map; other keys there
            // fall back to kAnyKey.
            if (!known.keys.count(child)) {
                if (!known.free_maps.count(pattern)) {
                    const std::string where = member_path(path, key);
                    if (auto near = suggestion(pattern, key))
                        lines.push_back(fmt::format("unknown key '{}' — did you mean '{}'?", where, member_path(path, *near)));
                    else
                        lines.push_back(fmt::format("unknown key '{}'", where));
                    // Skips the subtree too, so a misspelt map gives one line and not one more for
                    // each key in it.
                    continue;
                }
                child = member_pattern(pattern, kAnyKey);
            }
            self(self, member, child, member_path(path, key));
        }
    };
    if (document_.is_object()) walk(walk, document_, "", "");
    return lines;
}

}  // namespace qv
