/*
 * Keeps the catalogue of file name patterns in the table velmar_extensions, where a row holds a
 * pattern, its source, a description and a creation time. The static functions turn typed, written
 * or feed text into the stored form and do not touch the database; callers apply them before
 * passing a pattern on. Reads lease a connection and run one query. Changes first take an advisory
 * lock, then check and write, then commit, so that two writers cannot interleave.
 */
#include "quorvelmar/pattern_catalogue.h"

#include <unordered_set>

#include "quorvelmar/clock.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"

namespace qv {

namespace {

constexpr const char* kRowColumns = "SELECT extension, source, description, created_at FROM velmar_extensions";

// A timestamp as ISO text ("+00:00" only for zone-aware values); other values unchanged.
Value iso_value(const Value& v) {
    // Local time is tested apart from instants because it has no zone: it is written without an
    // offset, while an instant is written in UTC.
    if (v.is_local_time()) return format_iso_local(v.as_local_time());
    if (v.is_instant()) return format_iso_utc(v.as_instant());
    return v;
}

// Builds the entry in a fixed key order. `iso_time` chooses between the creation time as ISO text
// and the value as the database layer returned it.
Map catalogue_entry(const Map& row, bool iso_time) {
    Map entry;
    entry.push_back("extension", row.get("extension"));
    entry.push_back("source", row.get("source"));
    entry.push_back("description", row.get("description"));
    entry.push_back("created_at", iso_time ? iso_value(row.get("created_at")) : row.get("created_at"));
    return entry;
}

// Reads the first column of the first row, whatever its name. No row, no column or a value that is
// not a number counts as 0.
std::int64_t as_count(const Rows& rows) {
    if (rows.empty() || rows.front().empty()) return 0;
    const Value& v = rows.front().begin()->second;
    return v.is_int() ? v.as_int() : v.is_real() ? static_cast<std::int64_t>(v.as_real()) : 0;
}

std::string source_name(const Value& source) {
    return source.is_text() ? source.as_text() : to_display_string(source);
}

void take_lock(Connection& conn) {
    // The lock belongs to the transaction: it waits for any other holder and is released by commit
    // or rollback. It must therefore come before the first check or write of a change, and the
    // commit must come last.
    conn.query("SELECT pg_advisory_xact_lock($1::bigint)", {Value(PatternCatalogue::LOCK_KEY)});
}

}  // namespace

PatternCatalogue::PatternCatalogue(ConnectionProvider db) : db_(std::move(db)) {}

// ------------------------------------------------------------------------------ normal forms

std::string PatternCatalogue::normal_form(std::string_view argument) {
    std::string lowered = to_lower(argument);
    // `p` is a view into `lowered`, which has to outlive it.
    std::string_view p = trim(lowered);
    while (!p.empty() && p.front() == '.') p.remove_prefix(1);
    // "Locked", ".locked" and " *.LOCKED " all become "*.locked". Text without a leading "*." gets
    // one, so an empty argument gives "*.".
    return starts_with(p, "*.") ? std::string(p) : "*." + std::string(p);
}

std::string PatternCatalogue::manual_pattern(std::string_view argument) {
    std::string pattern = normal_form(argument);
    // normal_form returns at least "*.", so skipping two characters is valid. The rest is judged
    // alone: "*.*" leaves "*" and "*." leaves nothing, and both are refused.
    if (matches_every_name(std::string_view(pattern).substr(2)))
        throw InvalidPattern("'" + pattern + "' would match every file name with an extension; give the extension itself");
    return pattern;
}

std::string PatternCatalogue::written_pattern(std::string_view text) {
    // Unlike normal_form, no "*." is put in front: a pattern such as "readme_*.txt" is meant for
    // the whole name and stays as written, apart from case and outer blanks.
    std::string lowered = to_lower(text);
    std::string pattern(trim(lowered));
    if (matches_every_name(pattern))
        throw InvalidPattern(pattern.empty() ? std::string("an empty pattern matches nothing useful")
                                             : "'" + pattern + "' would match every file name");
    return pattern;
}

std::string PatternCatalogue::feed_pattern(std::string_view entry) {
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    // An entry that starts with '*' is kept, so "*lock" stays as it is, while ".abc" becomes
    // "*.abc". Case and blanks are left alone and nothing is refused here.
    return starts_with(entry, "*") ? std::string(entry) : "*." + std::string(entry);
}

bool PatternCatalogue::matches_every_name(std::string_view pattern) {
    // True when the pattern has no character other than '*', '?' and '.', which includes the empty
    // pattern: "*.*" is true, "*.a" is false.
    return pattern.find_first_not_of("*?.") == std::string_view::npos;
}

// ------------------------------------------------------------------------------ reads

std::int64_t PatternCatalogue::count() {
    ConnectionLease conn = db_();
    return as_count(conn->query("SELECT COUNT(*) FROM velmar_extensions"));
}

std::int64_t PatternCatalogue::count(std::string_view source) {
    ConnectionLease conn = db_();
    // An equality test in SQL does not hold for NULL, so rows without a source are counted by no
    // call of this overload.
    return as_count(conn->query("SELECT COUNT(*) FROM velmar_extensions WHERE source = $1::text", {Value(std::string(source))}));
}

Map PatternCatalogue::count_by_source() {
    ConnectionLease conn = db_();
    Map counts;
    for (const Map& row : conn->query("SELECT source, COUNT(*) AS n FROM velmar_extensions GROUP BY source"))
        counts.set(source_name(row.get("source")), row.get("n"));
    return counts;
}

Map PatternCatalogue::newest_by_source() {
    ConnectionLease conn = db_();
    Map newest;
    for (const Map& row : conn->query(
             "SELECT source, max(created_at) AS newest FROM velmar_extensions GROUP BY source ORDER BY source"))
        newest.set(row.get("source").text_or("(none)"), row.get("newest"));
    return newest;
}

std::vector<Map> PatternCatalogue::entries() {
    ConnectionLease conn = db_();
    std::vector<Map> out;
    for (const Map& row : conn->query(kRowColumns)) out.push_back(catalogue_entry(row, false));
    return out;
}

std::vector<Map> PatternCatalogue::search(std::string_view keyword) {
    const std::string lowered = to_lower(keyword);
    // The keyword is matched anywhere in the pattern, ignoring case: " Lock " searches for
    // "%lock%". An empty keyword gives "%%", which finds every row that has an extension.
    std::string pattern = "%";
    pattern.append(trim(lowered)).push_back('%');
    ConnectionLease conn = db_();
    std::vector<Map> out;
    for (const Map& row : conn->query(std::string(kRowColumns) + " WHERE extension ILIKE $1", {Value(pattern)}))
        out.push_back(catalogue_entry(row, true));
    return out;
}

std::optional<Map> PatternCatalogue::latest() {
    ConnectionLease conn = db_();
    // PostgreSQL sorts NULL first in descending order; without NULLS LAST a row lacking a time
    // would pass for the newest.
    Rows rows = conn->query(
        "SELECT extension, source, created_at FROM velmar_extensions ORDER BY created_at DESC NULLS LAST LIMIT 1");
    if (rows.empty()) return std::nullopt;
    Map latest;
    latest.push_back("extension", rows.front().get("extension"));
    latest.push_back("source", rows.front().get("source"));
    latest.push_back("created_at", iso_value(rows.front().get("created_at")));
    return latest;
}

// One entry per matching row: a pattern can be stored by hand and by the feed at once, since
// merge_remote compares only with remote rows.
std::vector<std::string> PatternCatalogue::sources_of(const std::string& pattern) {
    ConnectionLease conn = db_();
    std::vector<std::string> out;
    for (const Map& row :
         conn->query("SELECT source FROM velmar_extensions WHERE extension = $1 ORDER BY source", {Value(pattern)}))
        out.push_back(row.get("source").text_or("(none)"));
    return out;
}

// ------------------------------------------------------------------------------ changes

bool PatternCatalogue::add(const std::string& pattern, const std::optional<std::string>& description) {
    ConnectionLease conn = db_();
    take_lock(*conn);
    // Runs under the lock, so two calls cannot both find the pattern absent. A row of any source
    // counts, so a pattern known from the feed is not added again by hand.
    if (!conn->query("SELECT 1 FROM velmar_extensions WHERE extension = $1 LIMIT 1", {Value(pattern)}).empty()) return false;
    const std::string text =
        description && !description->empty() ? *description : "Manually added " + format_local_minutes(now_local());
    conn->execute("INSERT INTO velmar_extensions (extension, source, description) VALUES ($1, 'manual', $2)",
                  {Value(pattern), Value(text)});
    conn->commit();
    return true;
}

long PatternCatalogue::remove(const std::string& pattern) {
    ConnectionLease conn = db_();
    take_lock(*conn);
    // Deletes the pattern's rows of every source, so the count returned can be above 1.
    long deleted = conn->execute("DELETE FROM velmar_extensions WHERE extension = $1", {Value(pattern)});
    conn->commit();
    return deleted;
}

long PatternCatalogue::clear() {
    ConnectionLease conn = db_();
    take_lock(*conn);
    long deleted = conn->execute("DELETE FROM velmar_extensions");
    conn->commit();
    return deleted;
}

PatternCatalogue::MergeResult PatternCatalogue::merge_remote(const std::vector<std::string>& patterns, bool replace_remote,
                                                             const std::string& description,
                                                             const std::function<void(Connection&)>& before_insert) {
    MergeResult result;
    ConnectionLease conn = db_();
    take_lock(*conn);
    // Only remote rows go; patterns from other sources survive a replacement.
    if (replace_remote) result.removed = conn->execute("DELETE FROM velmar_extensions WHERE source = 'remote'");
    std::unordered_set<std::string> existing;
    if (!replace_remote) {
        // Needed only without replacement, as the delete above has otherwise emptied this set.
        // With "*.a" stored, a feed of "*.a" and "*.b" adds just "*.b".
        for (const Map& row : conn->query("SELECT extension FROM velmar_extensions WHERE source = 'remote'")) {
            const Value& v = row.get("extension");
            if (v.is_text()) existing.insert(v.as_text());
        }
    }
    List fresh;
    for (const std::string& pattern : patterns)
        if (!existing.count(pattern)) fresh.emplace_back(pattern);
    if (!fresh.empty()) {
        // Runs in the same transaction, after the lock and any delete, and only if there is
        // something to insert. If it throws, the commit below is not reached.
        if (before_insert) before_insert(*conn);
        result.added = static_cast<long>(fresh.size());
        // One statement inserts the whole list; the ordinality column keeps the order of the feed.
        conn->execute(
            "INSERT INTO velmar_extensions (extension, source, description) "
            "SELECT e.pattern, 'remote', $2 FROM unnest($1::text[]) WITH ORDINALITY AS e(pattern, n) ORDER BY e.n",
            {Value(std::move(fresh)), Value(description)});
    }
    // Delete and insert take effect together, so other connections do not see the catalogue
    // between the two. An empty list with replacement still commits the delete.
    conn->commit();
    return result;
}

}  // namespace qv
