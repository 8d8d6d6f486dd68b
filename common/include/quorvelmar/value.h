#pragma once
// The value type of records and row maps: null, boolean, integer, real, text, UTC instant,
// local wall-clock time, list and map. Maps keep their keys in insertion order.

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

namespace qv {

// A point in time: microseconds since the Unix epoch, UTC. Zone-aware by construction.
struct Instant {
    std::int64_t micros = 0;
    friend auto operator<=>(const Instant&, const Instant&) = default;
};

// A local wall-clock time without zone: microseconds since 1970-01-01T00:00:00 of the local
// calendar (the fields as a clock on the wall shows them, not an instant).
struct LocalTime {
    std::int64_t micros = 0;
    friend auto operator<=>(const LocalTime&, const LocalTime&) = default;
};

class Value;
using List = std::vector<Value>;

// A map key in one pointer. The field names of records and threats refer to one static copy of
// their text; any other key (they can come from outside input) owns its own, so nothing is interned
// at run time. Reads as a std::string_view.
class MapKey {
public:
    MapKey() noexcept;
    MapKey(std::string_view text);
    MapKey(const std::string& text) : MapKey(std::string_view(text)) {}
    MapKey(const char* text) : MapKey(std::string_view(text)) {}
    MapKey(const MapKey& other);
    MapKey(MapKey&& other) noexcept;
    MapKey& operator=(const MapKey& other);
    MapKey& operator=(MapKey&& other) noexcept;
    ~MapKey();

    std::string_view view() const noexcept {
        if (bits_ & kOwned) {
            const char* block = reinterpret_cast<const char*>(bits_ & ~kOwned);
            std::size_t size;
            __builtin_memcpy(&size, block, sizeof size);
            return {block + sizeof size, size};
        }
        return *reinterpret_cast<const std::string_view*>(bits_);
    }
    std::string str() const { return std::string(view()); }
    operator std::string_view() const noexcept { return view(); }
    operator std::string() const { return str(); }

    std::size_t size() const noexcept { return view().size(); }
    bool empty() const noexcept { return view().empty(); }
    const char* data() const noexcept { return view().data(); }
    // True when the text is one of the static field names (no allocation of its own).
    bool is_static() const noexcept { return (bits_ & kOwned) == 0; }

    friend bool operator==(const MapKey& a, const MapKey& b) noexcept {
        return a.bits_ == b.bits_ || a.view() == b.view();
    }
    friend bool operator==(const MapKey& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const MapKey& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const MapKey& a, const char* b) noexcept { return a.view() == b; }
    friend auto operator<=>(const MapKey& a, const MapKey& b) noexcept { return a.view() <=> b.view(); }
    friend auto operator<=>(const MapKey& a, std::string_view b) noexcept { return a.view() <=> b; }
    friend std::string operator+(const MapKey& a, std::string_view b) { return a.str().append(b); }
    friend std::string operator+(std::string_view a, const MapKey& b) { return std::string(a).append(b.view()); }
    friend std::string operator+(const std::string& a, const MapKey& b) { return std::string(a).append(b.view()); }
    friend std::string operator+(const char* a, const MapKey& b) { return std::string(a).append(b.view()); }
    friend std::ostream& operator<<(std::ostream& out, const MapKey& k);

private:
    static constexpr std::uintptr_t kOwned = 1;
    static std::uintptr_t own(std::string_view text);
    void release() noexcept;

    // Static: the address of a static std::string_view. Owned: the address of a heap block
    // (size, then the bytes), with the low bit set.
    std::uintptr_t bits_;
};

// Insertion-ordered map from text to Value. Lookups are linear: records are small.
class Map {
public:
    using Entry = std::pair<MapKey, Value>;

    Map() = default;
    Map(std::initializer_list<Entry> entries);

    // Sets `key`, keeping its position when it exists, appending it otherwise.
    Value& set(std::string_view key, Value value);
    // The value under `key`; a missing key reads as null.
    const Value& get(std::string_view key) const;
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    bool erase(std::string_view key);
    // Appends without checking for an existing key; for builders that know the keys are new.
    void push_back(MapKey key, Value value);

    using iterator = std::vector<Entry>::iterator;
    using const_iterator = std::vector<Entry>::const_iterator;

    // Defined below Value, which must be complete first.
    std::size_t size() const;
    bool empty() const;
    void reserve(std::size_t n);
    const_iterator begin() const;
    const_iterator end() const;
    iterator begin();
    iterator end();

    friend bool operator==(const Map&, const Map&);

private:
    std::vector<Entry> entries_;
};

class Value {
public:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Instant,
                                 LocalTime, List, Map>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Instant t) : v_(t) {}
    Value(LocalTime t) : v_(t) {}
    Value(List l) : v_(std::move(l)) {}
    Value(Map m) : v_(std::move(m)) {}

    bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
    bool is_bool() const { return std::holds_alternative<bool>(v_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_real() const { return std::holds_alternative<double>(v_); }
    bool is_number() const { return is_int() || is_real(); }
    bool is_text() const { return std::holds_alternative<std::string>(v_); }
    bool is_instant() const { return std::holds_alternative<Instant>(v_); }
    bool is_local_time() const { return std::holds_alternative<LocalTime>(v_); }
    bool is_list() const { return std::holds_alternative<List>(v_); }
    bool is_map() const { return std::holds_alternative<Map>(v_); }

    // Typed access; throws std::bad_variant_access on a type mismatch.
    bool as_bool() const { return std::get<bool>(v_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
    double as_real() const { return is_int() ? static_cast<double>(as_int()) : std::get<double>(v_); }
    const std::string& as_text() const { return std::get<std::string>(v_); }
    Instant as_instant() const { return std::get<Instant>(v_); }
    LocalTime as_local_time() const { return std::get<LocalTime>(v_); }
    const List& as_list() const { return std::get<List>(v_); }
    List& as_list() { return std::get<List>(v_); }
    const Map& as_map() const { return std::get<Map>(v_); }
    Map& as_map() { return std::get<Map>(v_); }

    // Text of a text value, `fallback` for anything else (null included).
    std::string text_or(std::string_view fallback) const;

    const Storage& storage() const { return v_; }
    friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

private:
    Storage v_;
};

inline std::size_t Map::size() const { return entries_.size(); }
inline bool Map::empty() const { return entries_.empty(); }
inline void Map::reserve(std::size_t n) { entries_.reserve(n); }
inline Map::const_iterator Map::begin() const { return entries_.begin(); }
inline Map::const_iterator Map::end() const { return entries_.end(); }
inline Map::iterator Map::begin() { return entries_.begin(); }
inline Map::iterator Map::end() { return entries_.end(); }

// Short human-readable rendering for messages and test failures (text unquoted, null as "None").
std::string to_display_string(const Value& v);

}  // namespace qv

template <>
struct std::hash<qv::MapKey> {
    std::size_t operator()(const qv::MapKey& k) const noexcept { return std::hash<std::string_view>{}(k.view()); }
};

template <typename Char>
struct fmt::formatter<qv::MapKey, Char> : fmt::formatter<std::string_view, Char> {
    template <typename Context>
    auto format(const qv::MapKey& k, Context& ctx) const {
        return fmt::formatter<std::string_view, Char>::format(k.view(), ctx);
    }
};
