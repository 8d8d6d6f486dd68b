#include "quorvelmar/value.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <ostream>

#include "quorvelmar/json.h"
#include "quorvelmar/time_format.h"

namespace qv {

namespace {
const Value kNull;

// The keys that event records, threat records and their raw data are built from (and the empty
// key, which moved-from keys hold), sorted. Any other key owns its text.
constexpr std::string_view kStaticKeyList[] = {
    "", "unique_id", "time_created", "event_id", "event_name", "source_system", "source_type", "result",
    "computer_name", "computer_uuid", "channel", "provider_name", "provider_guid", "event_version",
    "event_level", "username", "user_sid", "domain_name", "user_ip", "user_port", "object_type",
    "object_name", "file_path", "file_extension", "action_type", "access_mask", "desired_access",
    "old_path", "new_path", "file_size", "security_descriptor", "handle_id", "raw_event_data",
    "ransomware_pattern", "threat_type", "severity", "confidence_score", "detection_rule",
    "detection_reason", "affected_files", "affected_users", "attack_vector", "raw_detection_data",
    "extension", "event_type", "old_extension", "new_extension", "pattern"};

constexpr auto kStaticKeys = [] {
    std::array<std::string_view, std::size(kStaticKeyList)> k{};
    std::copy(std::begin(kStaticKeyList), std::end(kStaticKeyList), k.begin());
    std::sort(k.begin(), k.end());
    return k;
}();
static_assert(std::adjacent_find(kStaticKeys.begin(), kStaticKeys.end()) == kStaticKeys.end());

std::uintptr_t static_bits(const std::string_view& name) { return reinterpret_cast<std::uintptr_t>(&name); }
}  // namespace

MapKey::MapKey() noexcept : bits_(static_bits(kStaticKeys[0])) {}

MapKey::MapKey(std::string_view text) {
    auto it = std::lower_bound(kStaticKeys.begin(), kStaticKeys.end(), text);
    bits_ = it != kStaticKeys.end() && *it == text ? static_bits(*it) : own(text);
}

MapKey::MapKey(const MapKey& other) : bits_(other.is_static() ? other.bits_ : own(other.view())) {}

MapKey::MapKey(MapKey&& other) noexcept : bits_(other.bits_) { other.bits_ = static_bits(kStaticKeys[0]); }

MapKey& MapKey::operator=(const MapKey& other) {
    if (this != &other) {
        std::uintptr_t bits = other.is_static() ? other.bits_ : own(other.view());
        release();
        bits_ = bits;
    }
    return *this;
}

MapKey& MapKey::operator=(MapKey&& other) noexcept {
    if (this != &other) {
        release();
        bits_ = other.bits_;
        other.bits_ = static_bits(kStaticKeys[0]);
    }
    return *this;
}

MapKey::~MapKey() { release(); }

std::uintptr_t MapKey::own(std::string_view text) {
    const std::size_t size = text.size();
    // Aligned to at least 2 by operator new, so the low bit is free for the tag.
    char* block = static_cast<char*>(::operator new(sizeof size + size));
    std::memcpy(block, &size, sizeof size);
    if (size) std::memcpy(block + sizeof size, text.data(), size);
    return reinterpret_cast<std::uintptr_t>(block) | kOwned;
}

void MapKey::release() noexcept {
    if (!is_static()) ::operator delete(reinterpret_cast<void*>(bits_ & ~kOwned));
}

std::ostream& operator<<(std::ostream& out, const MapKey& k) { return out << k.view(); }

Map::Map(std::initializer_list<Entry> entries) {
    entries_.reserve(entries.size());
    for (const auto& e : entries) set(e.first, e.second);
}

Value& Map::set(std::string_view key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    entries_.emplace_back(MapKey(key), std::move(value));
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

void Map::push_back(MapKey key, Value value) { entries_.emplace_back(std::move(key), std::move(value)); }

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
