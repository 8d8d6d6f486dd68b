#include "quorvelmar/value.h"

#include "quorvelmar/json.h"
#include "quorvelmar/time_format.h"

namespace qv {

namespace {
const Value kNull;
}

Map::Map(std::initializer_list<Entry> entries) {
    entries_.reserve(entries.size());
    for (const auto& e : entries) set(e.first, e.second);
}

Value& Map::set(std::string_view key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    entries_.emplace_back(std::string(key), std::move(value));
    return entries_.back().second;
}

const Value& Map::get(std::string_view key) const {
    const Value* v = find(key);
    return v ? *v : kNull;
}

const Value* Map::find(std::string_view key) const {
    for (const auto& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

Value* Map::find(std::string_view key) {
    for (auto& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

bool Map::erase(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == key) {
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

void Map::push_back(std::string key, Value value) { entries_.emplace_back(std::move(key), std::move(value)); }

bool operator==(const Map& a, const Map& b) { return a.entries_ == b.entries_; }

std::string Value::text_or(std::string_view fallback) const {
    if (is_text()) return as_text();
    return std::string(fallback);
}

std::string to_display_string(const Value& v) {
    if (v.is_null()) return "None";
    if (v.is_bool()) return v.as_bool() ? "True" : "False";
    if (v.is_int()) return std::to_string(v.as_int());
    if (v.is_real()) return format_real(v.as_real());
    if (v.is_text()) return v.as_text();
    if (v.is_instant()) return format_iso_utc(v.as_instant());
    if (v.is_local_time()) return format_iso_local(v.as_local_time());
    return to_json_text(to_json(v));
}

}  // namespace qv
