#pragma once
// SettingsReader: typed reads of a configuration document, each failure naming the key's path,
// and a record of the keys asked for so that the keys nobody reads can be warned about.
//
//     SettingsReader reader(document);
//     SettingsNode mass = reader.root()["threat_detection"]["behaviour"]["mass_change"];
//     std::int64_t count = mass["count"].integer(200, 1, 1'000'000);
//     ...every section parsed...
//     for (const std::string& line : reader.unknown_keys()) log WARNING line;
//
// Errors: every read throws SettingsError "{path}: {what} (got {value as written})", e.g.
// "audit_sources[2].file_pattern: not a text (got 5)" or
// "threat_detection.behaviour.mass_change.count: not a whole number from 1 to 1000000 (got -5)".
//
// Absent keys and null read as the fallback (or nullopt), except truth(): by the project's truth
// rule null is off. Asking for a key records it as known, present or not: keys are recorded by
// pattern, list items sharing one ("audit_sources[].file_pattern"), so a key read in one entry
// is known in all of them.
//
// REQUIRES: the document outlives the reader and its nodes; one thread at a time.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvelmar/json.h"

namespace qv {

class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SettingsReader;

// How number() treats a text: as a failure, or as the number it reads as ("2.5", " 10 ").
enum class NumberTexts { refused, read };

// One value of the document at a path, maybe absent. Cheap to copy.
class SettingsNode {
public:
    // Member `key` of this map. Records the key as known. An absent or null node gives absent
    // members; a node that is neither a map nor absent throws "{path}: not a map".
    SettingsNode operator[](std::string_view key) const;

    // Present and not null.
    bool present() const { return value_ != nullptr && !value_->is_null(); }
    // "audit_sources[2].file_pattern"; "" for the root.
    const std::string& path() const { return path_; }

    std::string text(std::string_view fallback = "") const;
    std::optional<std::string> optional_text() const;
    // A text from `allowed`.
    std::string choice(std::initializer_list<std::string_view> allowed, std::string_view fallback) const;
    // A finite number from `min` to `max`.
    double number(double fallback, double min, double max, NumberTexts texts = NumberTexts::refused) const;
    std::optional<double> optional_number(double min, double max, NumberTexts texts = NumberTexts::refused) const;
    // A whole number (300 or 300.0) from `min` to `max`.
    std::int64_t integer(std::int64_t fallback, std::int64_t min, std::int64_t max) const;
    std::optional<std::int64_t> optional_integer(std::int64_t min, std::int64_t max) const;
    // The project's truth rule: on unless false, null, 0, "", [] or {}; absent gives `fallback`.
    bool truth(bool fallback) const;
    // Strictly true or false.
    bool boolean(bool fallback) const;
    // A list whose items are all texts.
    std::vector<std::string> texts(std::vector<std::string> fallback = {}) const;

    // Checks that the value, when present, is a map; returns *this for chaining.
    const SettingsNode& map() const;
    // The items of a list (none when absent); throws "{path}: not a list" otherwise.
    std::vector<SettingsNode> items() const;
    // The members of a map whose keys are the user's own (labels, names): every key is known.
    std::vector<std::pair<std::string, SettingsNode>> members() const;
    // The member names of a map, without recording any: the caller asks for those it reads.
    std::vector<std::string> keys() const;

    // The value as written, its whole subtree counted as known: for a section another component
    // reads itself. Null when absent.
    Json as_is() const;
    // The raw value, nullptr when absent; records nothing below this node.
    const Json* raw() const { return value_; }
    // Records keys as known without reading them (an entry that is switched off, say).
    void declare(std::initializer_list<std::string_view> keys) const;

    // Throws SettingsError "{path}: {what}" (with the value, when present).
    [[noreturn]] void fail(std::string_view what) const;

private:
    friend class SettingsReader;
    SettingsNode(SettingsReader* reader, const Json* value, std::string path, std::string pattern)
        : reader_(reader), value_(value), path_(std::move(path)), pattern_(std::move(pattern)) {}
    const Json* present_value() const { return present() ? value_ : nullptr; }

    SettingsReader* reader_;
    const Json* value_;    // nullptr when absent
    std::string path_;     // for messages: "audit_sources[2].name"
    std::string pattern_;  // for the known keys: "audit_sources[].name"
};

class SettingsReader {
public:
    explicit SettingsReader(const Json& document);
    ~SettingsReader();
    SettingsReader(const SettingsReader&) = delete;
    SettingsReader& operator=(const SettingsReader&) = delete;

    // The document; throws "the configuration is not a map" unless it is an object.
    SettingsNode root();

    // One line per key of the document that no read asked for (the first unknown key of a
    // subtree only), in document order: "unknown key 'audit_source' — did you mean
    // 'audit_sources'?" where a known key of the same map is close in spelling, else
    // "unknown key 'audit_source'". Keys inside a list item are named with their index.
    std::vector<std::string> unknown_keys() const;

private:
    friend class SettingsNode;
    struct Known;
    const Json& document_;
    std::unique_ptr<Known> known_;
};

}  // namespace qv
