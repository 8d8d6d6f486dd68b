#pragma once
// The value type of records and row maps: null, boolean, integer, real, text, UTC instant,
// local wall-clock time, list and map. Maps keep their keys in insertion order.

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
    MapKey(const MapKey& other) : bits_(other.is_static() ? other.bits_ : own(other.view())) {}
    MapKey(MapKey&& other) noexcept;
    MapKey& operator=(const MapKey& other);
    MapKey& operator=(MapKey&& other) noexcept;
    ~MapKey() { release(); }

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
    void release() noexcept {
        if (!is_static()) free_owned();
    }
    void free_owned() noexcept;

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

// The characters of a text value, followed by a NUL (for C interfaces). Valid while the value
// is unchanged and not moved. Converts to std::string.
class TextView : public std::string_view {
public:
    TextView() noexcept : std::string_view("") {}
    TextView(const char* data, std::size_t size) noexcept : std::string_view(data, size) {}
    const char* c_str() const noexcept { return data(); }
    operator std::string() const { return std::string(data(), size()); }
    std::string str() const { return std::string(data(), size()); }
    friend std::string operator+(const TextView& a, std::string_view b) { return a.str().append(b); }
    friend std::string operator+(const TextView& a, const char* b) { return a.str().append(b); }
    friend std::string operator+(const TextView& a, const std::string& b) { return a.str().append(b); }
    friend std::string operator+(std::string_view a, const TextView& b) { return std::string(a).append(b); }
    friend std::string operator+(const char* a, const TextView& b) { return std::string(a).append(b); }
    friend std::string operator+(const std::string& a, const TextView& b) { return std::string(a).append(b); }
    friend std::ostream& operator<<(std::ostream& out, const TextView& t);
    friend void PrintTo(const TextView& t, std::ostream* out);
};

// One value in 16 bytes: texts of up to 14 bytes are held in place, longer ones in one heap block
// of their exact size (or a share of one, see make_texts); lists and maps are held in a heap box of
// their own.
class Value {
public:
    // bytes_ is raw storage: only what kind_ says is held is ever read.
    // cppcheck-suppress uninitMemberVar
    Value() noexcept { kind_ = Kind::null; }
    // cppcheck-suppress uninitMemberVar
    Value(std::nullptr_t) noexcept : Value() {}
    Value(bool b) noexcept { set(Kind::boolean, b); }
    Value(int i) noexcept { set(Kind::integer, static_cast<std::int64_t>(i)); }
    Value(long i) noexcept { set(Kind::integer, static_cast<std::int64_t>(i)); }
    Value(long long i) noexcept { set(Kind::integer, static_cast<std::int64_t>(i)); }
    Value(unsigned i) noexcept { set(Kind::integer, static_cast<std::int64_t>(i)); }
    Value(double d) noexcept { set(Kind::real, d); }
    Value(const std::string& s) : Value(std::string_view(s)) {}
    Value(std::string_view s) { set_text(s); }
    Value(const char* s) : Value(std::string_view(s)) {}
    Value(Instant t) noexcept { set(Kind::instant, t.micros); }
    Value(LocalTime t) noexcept { set(Kind::local_time, t.micros); }
    Value(List l);
    Value(Map m);

    Value(const Value& other);
    Value(Value&& other) noexcept : kind_(Kind::null) {
        __builtin_memcpy(bytes_, other.bytes_, sizeof bytes_);
        kind_ = other.kind_;
        other.kind_ = Kind::null;
    }
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            release();
            __builtin_memcpy(bytes_, other.bytes_, sizeof bytes_);
            kind_ = other.kind_;
            other.kind_ = Kind::null;
        }
        return *this;
    }
    ~Value() { release(); }

    bool is_null() const { return kind_ == Kind::null; }
    bool is_bool() const { return kind_ == Kind::boolean; }
    bool is_int() const { return kind_ == Kind::integer; }
    bool is_real() const { return kind_ == Kind::real; }
    bool is_number() const { return is_int() || is_real(); }
    bool is_text() const {
        return kind_ == Kind::small_text || kind_ == Kind::heap_text || kind_ == Kind::shared_text;
    }
    bool is_instant() const { return kind_ == Kind::instant; }
    bool is_local_time() const { return kind_ == Kind::local_time; }
    bool is_list() const { return kind_ == Kind::list; }
    bool is_map() const { return kind_ == Kind::map; }

    // Typed access; throws std::bad_variant_access on a type mismatch.
    bool as_bool() const { return get<bool>(Kind::boolean); }
    std::int64_t as_int() const { return get<std::int64_t>(Kind::integer); }
    double as_real() const { return is_int() ? static_cast<double>(as_int()) : get<double>(Kind::real); }
    TextView as_text() const;
    Instant as_instant() const { return Instant{get<std::int64_t>(Kind::instant)}; }
    LocalTime as_local_time() const { return LocalTime{get<std::int64_t>(Kind::local_time)}; }
    const List& as_list() const { return *get<List*>(Kind::list); }
    List& as_list() { return *get<List*>(Kind::list); }
    const Map& as_map() const { return *get<Map*>(Kind::map); }
    Map& as_map() { return *get<Map*>(Kind::map); }

    // out[i] becomes the text texts[i] (null when absent). The long ones share one heap block,
    // freed with the last value that refers to it: one allocation for all the texts of a record.
    static void make_texts(std::span<const std::optional<std::string_view>> texts, std::span<Value> out);

    // Text of a text value, `fallback` for anything else (null included).
    std::string text_or(std::string_view fallback) const;

    friend bool operator==(const Value& a, const Value& b);

private:
    enum class Kind : unsigned char {
        null, boolean, integer, real, small_text, heap_text, instant, local_time, list, map, shared_text
    };
    static constexpr std::size_t kSmallText = 14;

    template <typename T>
    void set(Kind k, T x) noexcept {
        static_assert(sizeof(T) <= 8);
        __builtin_memcpy(bytes_, &x, sizeof x);
        kind_ = k;
    }
    template <typename T>
    T get(Kind k) const {
        if (kind_ != k) throw_mismatch();
        return held<T>();
    }
    // The stored bits as T, for callers that have checked the kind.
    template <typename T>
    T held() const noexcept {
        T x;
        __builtin_memcpy(&x, bytes_, sizeof x);
        return x;
    }
    [[noreturn]] static void throw_mismatch();
    void set_text(std::string_view s);
    void release() noexcept {
        if (kind_ >= Kind::heap_text && kind_ != Kind::instant && kind_ != Kind::local_time) release_heap();
    }
    void release_heap() noexcept;

    // Small text: bytes 0..13 the characters, byte 14 holds 14 minus the length (so a 14-byte
    // text ends in a NUL there), byte 15 the kind. Shared text: bytes 0..7 the address of the
    // characters, 8..11 their offset in the shared block, 12..14 the length. Otherwise bytes 0..7
    // the payload.
    alignas(8) char bytes_[15];
    Kind kind_;
};
static_assert(sizeof(Value) == 16);

inline void Map::push_back(MapKey key, Value value) { entries_.emplace_back(std::move(key), std::move(value)); }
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
