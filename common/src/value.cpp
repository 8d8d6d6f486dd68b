/*
 * Stores dynamically typed values and string-keyed maps compactly. A Value is a kind plus a few
 * raw bytes that hold a scalar or short text directly, or a pointer to a heap text, a shared text
 * block, a list or a map; copying and release switch on the kind to treat ownership correctly. A
 * Map keeps its entries in insertion order and searches them linearly. Its MapKey is one tagged
 * word that either points into a static key table or owns an allocated text.
 */
#include "quorvelmar/value.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <ostream>
#include <stdexcept>
#include <variant>

#include "quorvelmar/json.h"
#include "quorvelmar/time_format.h"

namespace qv {

namespace {
// Map::get returns a reference to this object for absent keys, so it must live as long as the
// program.
const Value kNull;

// The keys that event records, threat records and their raw data are built from (and the empty
// key, which moved-from keys hold), sorted. Any other key owns its text.
constexpr std::string_view kStaticKeyList[] = {
    "", "unique_id", "time_created", "event_id", "event_name", "source_system", "source_type", "result",
    "computer_name", "computer_uuid", "channel", "provider_name", "provider_guid", "event_version",
    "event_level", "username", "user_sid", "domain_name", "user_ip", "user_port", "object_type",
    "object_name", "file_path", "file_extension", "action_type", "action_result", "access_mask", "desired_access",
    "old_path", "new_path", "file_size", "security_descriptor", "handle_id", "raw_event_data",
    "unix_uid", "unix_gid", "ransomware_pattern", "threat_type", "severity", "confidence_score", "detection_rule",
    "detection_reason", "affected_files", "affected_users", "attack_vector", "raw_detection_data",
    "extension", "event_type", "old_extension", "new_extension", "pattern"};

// Sorted at compile time, so the list above can be in any order while lookups still use binary
// search. The assertion below rejects a key listed twice.
constexpr auto kStaticKeys = [] {
    std::array<std::string_view, std::size(kStaticKeyList)> k{};
    std::copy(std::begin(kStaticKeyList), std::end(kStaticKeyList), k.begin());
    std::sort(k.begin(), k.end());
    return k;
}();
static_assert(std::adjacent_find(kStaticKeys.begin(), kStaticKeys.end()) == kStaticKeys.end());

// The address of the table's view is stored, not that of its characters. A view's alignment leaves
// the low bit clear, which marks the key as not owned.
std::uintptr_t static_bits(const std::string_view& name) { return reinterpret_cast<std::uintptr_t>(&name); }
}  // namespace

MapKey::MapKey() noexcept : bits_(static_bits(kStaticKeys[0])) {}

// Listed keys cost no allocation; any other text is copied, so the argument need not outlive the
// key.
MapKey::MapKey(std::string_view text) {
    auto it = std::lower_bound(kStaticKeys.begin(), kStaticKeys.end(), text);
    bits_ = it != kStaticKeys.end() && *it == text ? static_bits(*it) : own(text);
}

// The source is pointed back at a static key, otherwise both keys would free the same block.
MapKey::MapKey(MapKey&& other) noexcept : bits_(other.bits_) { other.bits_ = static_bits(kStaticKeys[0]); }

MapKey& MapKey::operator=(const MapKey& other) {
    if (this != &other) {
        // The new block is allocated before the old one is released, so a failed allocation leaves
        // this key unchanged.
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

// The block holds the length followed by the bytes, with no terminator, and the returned word
// carries the ownership tag.
std::uintptr_t MapKey::own(std::string_view text) {
    const std::size_t size = text.size();
    // Aligned to at least 2 by operator new, so the low bit is free for the tag.
    char* block = static_cast<char*>(::operator new(sizeof size + size));
    std::memcpy(block, &size, sizeof size);
    if (size) std::memcpy(block + sizeof size, text.data(), size);
    return reinterpret_cast<std::uintptr_t>(block) | kOwned;
}

// The tag must be masked off to recover the pointer that operator new gave. Valid only for an
// owned key.
void MapKey::free_owned() noexcept { ::operator delete(reinterpret_cast<void*>(bits_ & ~kOwned)); }

std::ostream& operator<<(std::ostream& out, const MapKey& k) { return out << k.view(); }

// Going through set means a repeated key keeps its first position and takes its last value: a=1,
// b=2, a=3 gives a=3, b=2.
Map::Map(std::initializer_list<Entry> entries) {
    entries_.reserve(entries.size());
    for (const auto& e : entries) set(e.first, e.second);
}

// Overwrites in place or appends. The returned reference can dangle once a later insertion or
// erase moves the entries.
Value& Map::set(std::string_view key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    entries_.emplace_back(MapKey(key), std::move(value));
    return entries_.back().second;
}

// An absent key and a stored null look the same here; find tells them apart.
const Value& Map::get(std::string_view key) const {
    const Value* v = find(key);
    return v ? *v : kNull;
}

namespace {
// Keys of one record mostly differ in length or first byte: those are compared before the bytes.
bool same_key(const MapKey& k, std::string_view key) {
    const std::string_view text = k.view();
    // The empty check guards the access to the first byte.
    return text.size() == key.size() && (key.empty() || (text[0] == key[0] && text == key));
}
}  // namespace

const Value* Map::find(std::string_view key) const {
    for (const auto& e : entries_)
        if (same_key(e.first, key)) return &e.second;
    return nullptr;
}

Value* Map::find(std::string_view key) {
    for (auto& e : entries_)
        if (same_key(e.first, key)) return &e.second;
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

// Entries are compared in sequence, so maps with equal content inserted in a different order are
// unequal.
bool operator==(const Map& a, const Map& b) { return a.entries_ == b.entries_; }

namespace {
struct HeapText {
    std::size_t size;
    char data[1];  // size bytes and a NUL
};

// A block of texts shared by several values: the count of values, then each text and a NUL.
struct SharedBlock {
    std::atomic<std::uint32_t> refs;
};
// Rounds the header up to a multiple of 8, so a 4-byte counter gives texts starting at offset 8.
constexpr std::size_t kSharedHeader = (sizeof(SharedBlock) + 7) & ~std::size_t{7};
constexpr std::size_t kMaxSharedLength = 0xffffff;  // three bytes
// A text's offset within its block is stored in 32 bits, which caps the block size.
constexpr std::size_t kMaxSharedBlock = UINT32_MAX;

// The offset counts from the start of the block, so each text can find the common counter by
// itself.
SharedBlock* shared_block_of(const char* data, std::uint32_t offset) {
    return reinterpret_cast<SharedBlock*>(const_cast<char*>(data) - offset);
}
}  // namespace

std::ostream& operator<<(std::ostream& out, const TextView& t) { return out << std::string_view(t); }
void PrintTo(const TextView& t, std::ostream* out) { *out << '"' << std::string_view(t) << '"'; }

// set() writes kind_ and bytes_.
// cppcheck-suppress uninitMemberVar
Value::Value(List l) { set(Kind::list, new List(std::move(l))); }
Value::Value(Map m) { set(Kind::map, new Map(std::move(m))); }

// Lists, maps and heap texts are copied deeply, while a shared text only gains a reference to its
// block.
Value::Value(const Value& other) : kind_(Kind::null) {
    switch (other.kind_) {
        case Kind::heap_text: set_text(other.as_text()); break;
        case Kind::shared_text: {
            const char* data;
            std::uint32_t offset;
            std::memcpy(&data, other.bytes_, sizeof data);
            std::memcpy(&offset, other.bytes_ + 8, sizeof offset);
            // Relaxed order is enough, because the source value already holds a reference that
            // keeps the block alive.
            shared_block_of(data, offset)->refs.fetch_add(1, std::memory_order_relaxed);
            std::memcpy(bytes_, other.bytes_, sizeof bytes_);
            kind_ = Kind::shared_text;
            break;
        }
        case Kind::list: set(Kind::list, new List(other.as_list())); break;
        case Kind::map: set(Kind::map, new Map(other.as_map())); break;
        default:
            std::memcpy(bytes_, other.bytes_, sizeof bytes_);
            kind_ = other.kind_;
    }
}

Value& Value::operator=(const Value& other) {
    // The copy is complete before the old content goes, so a value can be assigned an element of
    // its own list.
    if (this != &other) *this = Value(other);
    return *this;
}

void Value::throw_mismatch() { throw std::bad_variant_access(); }

// Does not free what the value held before, so callers must release that first. The text must not
// view this value's own bytes, which are cleared before the copy.
void Value::set_text(std::string_view s) {
    if (s.size() <= kSmallText) {
        std::memset(bytes_, 0, sizeof bytes_);
        if (!s.empty()) std::memcpy(bytes_, s.data(), s.size());
        // The last byte stores the unused capacity. A text of full length makes it 0, so it also
        // serves as the terminator.
        bytes_[kSmallText] = static_cast<char>(kSmallText - s.size());
        kind_ = Kind::small_text;
        return;
    }
    auto* h = static_cast<HeapText*>(::operator new(offsetof(HeapText, data) + s.size() + 1));
    h->size = s.size();
    std::memcpy(h->data, s.data(), s.size());
    h->data[s.size()] = '\0';
    set(Kind::heap_text, h);
}

// Packs the longer texts into one allocation; short, oversized or lone ones are stored separately,
// and absent ones become null.
void Value::make_texts(std::span<const std::optional<std::string_view>> texts, std::span<Value> out) {
    if (out.size() < texts.size()) throw std::invalid_argument("make_texts: fewer values than texts");
    auto shared = [](const std::optional<std::string_view>& t) {
        return t && t->size() > kSmallText && t->size() <= kMaxSharedLength;
    };
    std::size_t total = kSharedHeader, count = 0;
    for (const auto& t : texts) {
        if (!shared(t) || total + t->size() + 1 > kMaxSharedBlock) continue;
        total += t->size() + 1;
        ++count;
    }
    char* block = nullptr;
    // With a single candidate, sharing would save nothing, so it becomes an ordinary heap text.
    if (count > 1) {
        block = static_cast<char*>(::operator new(total));
        // The counter starts at the number of texts planned, so the second pass must place exactly
        // those, or the block would never be freed.
        new (block) SharedBlock{count};
    }
    std::size_t offset = kSharedHeader;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto& t = texts[i];
        Value& v = out[i];
        // Frees the target's old content, so the input texts must not view anything held by the
        // output values.
        v.release();
        v.kind_ = Kind::null;
        if (!t) continue;
        // Selects the same texts as the first pass: one that was skipped there would end past the
        // block limit, and so past total here too. Texts of 20 and 30 bytes, if both exceed the
        // small limit, land at offsets 8 and 29 of a 60-byte block.
        if (block == nullptr || !shared(t) || offset + t->size() + 1 > total) {
            v.set_text(*t);
            continue;
        }
        char* data = block + offset;
        std::memcpy(data, t->data(), t->size());
        data[t->size()] = '\0';
        const auto where = static_cast<std::uint32_t>(offset);
        const auto length = static_cast<std::uint32_t>(t->size());
        std::memcpy(v.bytes_, &data, sizeof data);
        std::memcpy(v.bytes_ + 8, &where, sizeof where);
        // The length goes in low byte first and as_text rebuilds it: 300 is stored as 0x2c, 0x01,
        // 0x00.
        v.bytes_[12] = static_cast<char>(length & 0xff);
        v.bytes_[13] = static_cast<char>((length >> 8) & 0xff);
        v.bytes_[14] = static_cast<char>((length >> 16) & 0xff);
        v.kind_ = Kind::shared_text;
        offset += t->size() + 1;
    }
}

// The view borrows from the value. For small text it points into the value itself, so even moving
// the value invalidates it.
TextView Value::as_text() const {
    if (kind_ == Kind::small_text)
        return TextView(bytes_, kSmallText - static_cast<std::size_t>(static_cast<unsigned char>(bytes_[kSmallText])));
    if (kind_ == Kind::shared_text) {
        const char* data;
        std::memcpy(&data, bytes_, sizeof data);
        const auto byte = [this](int i) { return static_cast<std::size_t>(static_cast<unsigned char>(bytes_[i])); };
        return TextView(data, byte(12) | byte(13) << 8 | byte(14) << 16);
    }
    const auto* h = get<const HeapText*>(Kind::heap_text);
    return TextView(h->data, h->size);
}

void Value::release_heap() noexcept {
    switch (kind_) {
        case Kind::heap_text: ::operator delete(held<HeapText*>()); break;
        case Kind::shared_text: {
            const char* data;
            std::uint32_t offset;
            std::memcpy(&data, bytes_, sizeof data);
            std::memcpy(&offset, bytes_ + 8, sizeof offset);
            SharedBlock* block = shared_block_of(data, offset);
            // fetch_sub returns the earlier count, so 1 means this was the last user.
            // Acquire-release order makes the other threads' use of the block happen before it is
            // freed.
            if (block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                block->~SharedBlock();
                ::operator delete(block);
            }
            break;
        }
        case Kind::list: delete held<List*>(); break;
        case Kind::map: delete held<Map*>(); break;
        default: break;
    }
    // Marks the value empty, so a second release frees nothing.
    kind_ = Kind::null;
}

bool operator==(const Value& a, const Value& b) {
    // Texts compare by content however they are stored; comparing kinds first would make equal
    // small, heap and shared texts differ.
    if (a.is_text() || b.is_text()) return a.is_text() && b.is_text() && a.as_text() == b.as_text();
    // Numbers are not converted, so integer 1 and real 1.0 are unequal.
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Value::Kind::null: return true;
        case Value::Kind::boolean: return a.as_bool() == b.as_bool();
        case Value::Kind::real: return a.as_real() == b.as_real();
        case Value::Kind::list: return a.as_list() == b.as_list();
        case Value::Kind::map: return a.as_map() == b.as_map();
        default: return a.get<std::int64_t>(a.kind_) == b.get<std::int64_t>(b.kind_);
    }
}

// The fallback covers every non-text value, not just null; numbers are not turned into text.
std::string Value::text_or(std::string_view fallback) const {
    if (is_text()) return as_text();
    return std::string(fallback);
}

// Text comes back without quotes at the top level, whereas lists and maps are rendered as JSON.
// Instants carry a UTC offset and local times have none.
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
