#pragma once
// PatternCatalogue: the ransomware file-name pattern catalogue (velmar_extensions) and the normal
// forms of its patterns. Every operation takes a connection from the provider it was given and
// throws what the database throws (DatabaseError); nothing here logs. Callers decide what a
// failure means to them: the feed updater turns it into its log lines, the CLI into exit status 1.
//
// Changes (add, remove, clear, the feed merge) each run in one transaction that first takes the
// transaction-scoped PostgreSQL advisory lock LOCK_KEY, so that changes from any process on any
// host are serialised and a merge sees the rows of the one before it. Reads take no lock.
// created_at is the column's default, LOCALTIMESTAMP in the server's own TimeZone (the sessions set
// no zone of their own), so rows written from hosts in different zones share one clock.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelmar/database.h"
#include "quorvelmar/value.h"

namespace qv {

// A pattern the catalogue refuses to store: empty, or one that matches every name.
class InvalidPattern : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class PatternCatalogue {
public:
    // The key of pg_advisory_xact_lock that every catalogue change holds.
    static constexpr std::int64_t LOCK_KEY = 0x5156'4341'5441'4c47;  // "QVCATALG"

    explicit PatternCatalogue(ConnectionProvider db);

    // --- normal forms (pure)

    // The form of an extension typed by hand: lower case, trimmed, leading dots dropped, "*." in
    // front unless it is there ("LOCK", ".lock", " *.Lock " -> "*.lock"). Refuses nothing.
    static std::string normal_form(std::string_view argument);
    // normal_form, refusing (InvalidPattern) an extension that is empty or would match every name
    // ("", "*", "*.*", "?").
    static std::string manual_pattern(std::string_view argument);
    // A wildcard kept as written, only lower-cased and trimmed ("*README_Decrypt*" ->
    // "*readme_decrypt*"); refuses (InvalidPattern) one made only of "*", "?" and ".".
    static std::string written_pattern(std::string_view text);
    // The pattern of a parsed feed entry: leading dots dropped, "*." in front unless the entry
    // begins with "*" ("lock", ".lock", "..lock" -> "*.lock"; "*lock" stays). Check the result
    // with matches_every_name before storing it.
    static std::string feed_pattern(std::string_view entry);
    // True for a pattern made only of "*", "?" and "." characters (empty included): as a
    // whole-name wildcard it matches every name, or nearly every one.
    static bool matches_every_name(std::string_view pattern);

    // --- reads

    std::int64_t count();                         // every source
    std::int64_t count(std::string_view source);  // one source ("remote", "manual")
    Map count_by_source();                        // source -> row count
    Map newest_by_source();                       // source -> newest created_at
    // Rows {extension, source, description, created_at} in table order; created_at as stored.
    std::vector<Map> entries();
    // Patterns containing `keyword` (trimmed, ILIKE: "%" and "_" act as wildcards, "\" escapes);
    // rows as entries() with created_at as ISO text.
    std::vector<Map> search(std::string_view keyword);
    // {extension, source, created_at as ISO text} of the newest row; nullopt when empty.
    std::optional<Map> latest();
    // The sources under which `pattern` is stored, sorted; empty when it is not.
    std::vector<std::string> sources_of(const std::string& pattern);

    // --- changes (one locked transaction each)

    // Stores `pattern` as it is with source "manual" unless it is stored already under any
    // source (then false). An absent or empty description reads "Manually added <local time>".
    bool add(const std::string& pattern, const std::optional<std::string>& description = std::nullopt);
    long remove(const std::string& pattern);  // rows removed, every source
    long clear();                             // rows removed

    struct MergeResult {
        long removed = 0;  // remote rows dropped first (replace_remote)
        long added = 0;
    };
    // Adds the feed patterns (already in their normal form) that the remote rows lack, in feed
    // order, repeats included, with source "remote" and `description`. With `replace_remote`
    // the remote rows are deleted first, in the same transaction. `before_insert` runs on the
    // transaction's connection just before new rows go in (the backup); an exception from it
    // aborts the merge. A failure rolls everything back and throws.
    MergeResult merge_remote(const std::vector<std::string>& patterns, bool replace_remote,
                             const std::string& description,
                             const std::function<void(Connection&)>& before_insert = {});

private:
    ConnectionProvider db_;
};

}  // namespace qv
