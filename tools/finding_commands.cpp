/*
 * Implements the commands that list and dismiss findings and that list and remove suppressions. A
 * dismissal loads the stored finding, derives from it the value the chosen scope needs, and
 * records a suppression for the finding's rule. For a baseline finding it may also raise the
 * actor's learnt level on the same connection before the commit. Listings run their query, commit,
 * and then print either JSON or a text table. Both commands first check that the detection tables
 * exist and stop with a hint to migrate if they do not.
 */
#include "finding_commands.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "quorvelmar/audit/events/event_values.h"
#include "quorvelmar/audit/rules/baseline_store.h"
#include "quorvelmar/audit/rules/suppression_store.h"
#include "quorvelmar/clock.h"
#include "quorvelmar/json.h"
#include "quorvelmar/time_format.h"

namespace qv::tools {

namespace {

// Microseconds in a day: 86,400,000,000. The LL suffix keeps the product out of 32-bit arithmetic,
// where it would overflow.
constexpr std::int64_t kDayMicros = 86400LL * 1000000;

// The operator: the user sudo ran us for, else our own.
std::string operator_name() {
    // An empty SUDO_USER counts as unset. An account without a passwd entry is recorded by number,
    // such as "uid 1000".
    if (const char* sudo = std::getenv("SUDO_USER"); sudo != nullptr && *sudo != '\0') return sudo;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
    return fmt::format("uid {}", ::getuid());
}

// to_regclass gives NULL for a missing table instead of raising an error, so the query returns its
// one row either way and front() is valid.
void require_tables(Connection& conn) {
    const Rows rows = conn.query(
        "SELECT to_regclass('velmar_suppressions') IS NOT NULL AND to_regclass('velmar_actor_baselines') IS NOT NULL "
        "AS present");
    if (!rows.front().get("present").as_bool())
        throw OperationFailed("the database lacks the detection tables: run `catalogue migrate` first");
}

// SQL NULL becomes an empty string, which later checks such as the one for a missing rule rely on.
std::string text_of(const Value& v) { return v.is_null() ? std::string() : to_display_string(v); }

// A value that is not an instant, NULL included, falls back to text_of.
std::string time_text(const Value& v) {
    return v.is_instant() ? format_local_seconds(to_local(v.as_instant())) : text_of(v);
}

// The directory all the files share, with its final "/"; "" when they share none.
std::string common_folder(const List& files) {
    // Unset means no path has been seen yet, while an empty string means the paths share nothing.
    // Merging the two would let a later file start the prefix afresh.
    std::optional<std::string> prefix;
    for (const Value& f : files) {
        if (!f.is_text()) continue;
        const std::string path(f.as_text());
        const std::size_t slash = path.rfind('/');
        // A path without a slash has an empty folder, which reduces the shared result to "".
        std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        if (!prefix) {
            prefix = dir;
            continue;
        }
        // Compares characters, then cuts back to a whole folder name. For "/a/bc/x" and "/a/bd/y"
        // the folders "/a/bc/" and "/a/bd/" share "/a/b", which is cut to "/a/"; without the cut,
        // the prefix would also cover "/a/bz/".
        std::size_t n = 0;
        while (n < prefix->size() && n < dir.size() && (*prefix)[n] == dir[n]) ++n;
        prefix->resize(n);
        const std::size_t cut = prefix->rfind('/');
        prefix->resize(cut == std::string::npos ? 0 : cut + 1);
    }
    return prefix.value_or("");
}

// The parts of a stored finding that a dismissal needs. A field stays empty when its column is
// NULL or has an unexpected type, and finding_dismiss decides whether that matters.
struct StoredFinding {
    std::int64_t id = 0;
    std::string rule, actor;
    List files;
    Map raw;
};

// Throws OperationFailed when no row has this id; other gaps in the data are left as empty fields.
StoredFinding read_finding(Connection& conn, std::int64_t id) {
    const Rows rows = conn.query(
        "SELECT id, detection_rule, affected_users, affected_files, raw_detection_data::text AS raw "
        "FROM threat_detections WHERE id = $1",
        {Value(static_cast<long long>(id))});
    if (rows.empty()) throw OperationFailed(fmt::format("no finding {}", id));
    const Map& r = rows.front();
    StoredFinding f;
    f.id = id;
    f.rule = text_of(r.get("detection_rule"));
    // Takes the first non-empty text entry as the actor; an empty entry does not stop the search.
    if (r.get("affected_users").is_list())
        for (const Value& u : r.get("affected_users").as_list())
            if (u.is_text() && f.actor.empty()) f.actor = std::string(u.as_text());
    if (r.get("affected_files").is_list()) f.files = r.get("affected_files").as_list();
    if (r.get("raw").is_text()) {
        // Unreadable detection data only leaves the map empty. The finding can still be dismissed
        // by actor or folder, or by an extension taken from its files.
        try {
            const Value raw = from_json(parse_json(r.get("raw").as_text()));
            if (raw.is_map()) f.raw = raw.as_map();
        } catch (const std::exception&) {
        }
    }
    return f;
}

int finding_list(QuorVelmarDB& db, const ParsedCommand& cmd) {
    // Options are parsed before a connection is taken, so bad usage fails without touching the
    // database. The upper bound is 87,840 hours, or 3,660 days.
    const long hours = cmd.value("--hours") ? parse_whole_number(*cmd.value("--hours"), "--hours", 1, 24 * 3660) : 24;
    const long limit = cmd.value("--limit") ? parse_whole_number(*cmd.value("--limit"), "--limit", 1, 100000) : 100;
    ConnectionLease lease = db.get_connection();
    require_tables(*lease);
    // Dismissed takes precedence over learning. The EXISTS test does not look at expiry, so a
    // finding shows as dismissed for as long as a suppression row refers to it. PostgreSQL arrays
    // start at 1, so affected_users[1] is the first user.
    const Rows rows = lease->query(
        "SELECT t.id, t.detection_time, t.detection_rule, t.severity, t.affected_users[1] AS actor, t.detection_reason, "
        "CASE WHEN EXISTS (SELECT 1 FROM velmar_suppressions s WHERE s.finding_id = t.id) THEN 'dismissed' "
        "WHEN (t.raw_detection_data->>'learning') = 'true' THEN 'learning' ELSE 'new' END AS state "
        "FROM threat_detections t WHERE t.detection_time > now() - make_interval(hours => $1) "
        "ORDER BY t.id DESC LIMIT $2",
        {Value(static_cast<long long>(hours)), Value(static_cast<long long>(limit))});
    lease->commit();
    // Tested before the empty case, so that a script asking for JSON gets an empty array and not a
    // sentence.
    if (cmd.has("--json")) {
        Json out = Json::array();
        for (const Map& r : rows)
            out.push_back(Json{{"id", r.get("id").as_int()}, {"time", time_text(r.get("detection_time"))},
                               {"rule", text_of(r.get("detection_rule"))}, {"severity", text_of(r.get("severity"))},
                               {"actor", text_of(r.get("actor"))}, {"state", text_of(r.get("state"))},
                               {"reason", text_of(r.get("detection_reason"))}});
        std::cout << to_json_text_indented(out, 2) << "\n";
        return 0;
    }
    if (rows.empty()) {
        std::cout << fmt::format("No findings in the last {} hours.\n", hours);
        return 0;
    }
    // Only the ID column is right-aligned; Table fills the remaining flags with false. Its add
    // method also replaces control characters in the stored text.
    Table table({"ID", "TIME", "RULE", "SEVERITY", "ACTOR", "STATE", "REASON"}, {true});
    for (const Map& r : rows)
        table.add({text_of(r.get("id")), time_text(r.get("detection_time")), text_of(r.get("detection_rule")),
                   text_of(r.get("severity")), text_of(r.get("actor")), text_of(r.get("state")),
                   text_of(r.get("detection_reason"))});
    std::cout << table.render();
    return 0;
}

// Derives the suppression value before writing anything, so a finding that lacks what the scope
// needs is refused with no change made.
int finding_dismiss(QuorVelmarDB& db, const ParsedCommand& cmd) {
    // The action word is arguments[0] and the ID is arguments[1]. The parser cannot demand the ID,
    // since the command description marks it optional for the sake of list.
    if (cmd.arguments.size() < 2) throw UsageError("'finding dismiss' needs ID");
    // The explicit maximum replaces the parser's default of 1,000,000,000, so larger ids are
    // accepted, within its limit of ten digits.
    const long id = parse_whole_number(cmd.arguments[1], "ID", 1, 2147483647L * 1000L);
    const std::string scope = cmd.value("--scope").value_or("actor");
    if (scope != "actor" && scope != "extension" && scope != "path-prefix")
        throw UsageError("--scope must be actor, extension or path-prefix, not '" + printable(scope) + "'");
    // 0: for good.
    const long days = cmd.value("--for-days") ? parse_whole_number(*cmd.value("--for-days"), "--for-days", 1, 36600) : 0;

    ConnectionLease lease = db.get_connection();
    require_tables(*lease);
    const StoredFinding f = read_finding(*lease, id);
    // A suppression applies to a rule, so without one there is nothing to record.
    if (f.rule.empty()) throw OperationFailed(fmt::format("finding {} names no rule", id));
    audit::Suppression s;
    s.rule = f.rule;
    s.scope = scope;
    s.finding_id = id;
    s.created_by = operator_name();
    s.reason = cmd.value("--reason").value_or("");
    // Left unset for a lasting dismissal, which the listing shows as "never". Seven days add
    // 604,800,000,000 microseconds to the current time.
    if (days > 0) s.expires_at = Instant{now_utc().micros + days * kDayMicros};
    if (scope == "actor") {
        s.value = f.actor;
    } else if (scope == "extension") {
        // The extension stored with the detection wins; the first file's path is used only when
        // there is none in text form.
        if (const Value* ext = f.raw.find("extension"); ext != nullptr && ext->is_text()) s.value = std::string(ext->as_text());
        else if (!f.files.empty() && f.files.front().is_text()) s.value = audit::path_extension(f.files.front().as_text());
    } else {
        // Uses the folder shared by the finding's files, ending in a slash, so "/a/b/" does not
        // cover "/a/bc/".
        s.value = common_folder(f.files);
    }
    // A prefix of "/" is refused along with an empty value, because every absolute path begins
    // with it and the rule would be silenced for them all.
    if (s.value.empty() || s.value == "/")
        throw OperationFailed(fmt::format("finding {} has no {} to dismiss it by; try another --scope", id, scope));

    // Uses the same lease as the baseline change below, and the commit comes after both.
    const std::int64_t suppression = audit::add_suppression(*lease, s);
    // A dismissed baseline finding: that actor's level rises past the bucket that raised it.
    bool raised = false;
    // Depends on the rule and not on --scope, so dismissing a baseline finding by extension or
    // folder raises the actor's level too.
    if (f.rule == "baseline" && !f.actor.empty()) {
        const Value* count = f.raw.find("count");
        const Value* bucket = f.raw.find("bucket_start");
        const std::optional<Instant> start =
            bucket != nullptr && bucket->is_text() ? audit::parse_iso_timestamp(bucket->as_text()) : std::nullopt;
        // Needs a whole-number count and a readable bucket start. Otherwise the level is left
        // alone, the suppression is still committed, and the second message is not printed.
        if (count != nullptr && count->is_int() && start) {
            audit::PgBaselineStore::raise_level(*lease, f.actor, *start, count->as_int());
            raised = true;
        }
    }
    lease->commit();
    // Printed only after the commit, so an error before that point never shows a success message.
    std::cout << fmt::format("Finding {} dismissed: {} no longer raises a finding for {} {} ({}; suppression {}).\n", id,
                             f.rule, scope, printable(s.value),
                             days > 0 ? fmt::format("for {} days", days) : std::string("until removed"), suppression);
    if (raised) std::cout << fmt::format("The baseline of {} is raised past that bucket.\n", printable(f.actor));
    std::cout << "Every collector honours it from its next cycle.\n";
    return 0;
}

}  // namespace

// The brackets around ID make ACTION the only required argument. The parser accepts these options
// with either action, and an action ignores those it does not read, so the help text names the
// action an option belongs to.
CommandSpec finding_command_spec() {
    return {"finding",
            {"ACTION", "[ID]"},
            "list findings, or dismiss one as no threat",
            "finding list: the findings of the last N hours, newest first, with their state (new, learning:\n"
            "raised in the learning period, dismissed).\n"
            "finding dismiss ID: records that finding ID was no threat. The finding's rule no longer raises\n"
            "findings for its actor (--scope actor, the default), its extension (--scope extension) or the\n"
            "folder all its files lie in (--scope path-prefix), for N days (--for-days) or until removed with\n"
            "'suppression remove'. A dismissed baseline finding also raises that actor's learnt level, so that\n"
            "a bucket of that size is no finding again. Every collector of the database honours it from its next\n"
            "cycle. Your user name (SUDO_USER under sudo) and --reason are recorded with it.",
            {{"--scope", "SCOPE", "dismiss: actor (default), extension or path-prefix"},
             {"--for-days", "N", "dismiss: for N days only"},
             {"--reason", "TEXT", "dismiss: why, recorded with it"},
             {"--hours", "N", "list: the last N hours (default 24)"},
             {"--limit", "N", "list: at most N findings (default 100)"},
             {"--json", "", "list: as JSON"}}};
}

int run_finding(QuorVelmarDB& db, const ParsedCommand& cmd) {
    // Relies on parse_command having insisted on ACTION. That check is skipped when help was
    // requested, so the caller must deal with cmd.help before coming here.
    const std::string& action = cmd.arguments.front();
    if (action == "list") {
        if (cmd.arguments.size() > 1) throw UsageError("'finding list' takes no ID");
        return finding_list(db, cmd);
    }
    if (action == "dismiss") return finding_dismiss(db, cmd);
    throw UsageError("'finding' needs list or dismiss, not '" + printable(action) + "'");
}

// As with findings, ID is optional to the parser and run_suppression checks for it when removing.
CommandSpec suppression_command_spec() {
    return {"suppression",
            {"ACTION", "[ID]"},
            "list the dismissals in force, or remove one",
            "suppression list: the suppressions in force (--all: expired ones too) with who recorded them,\n"
            "when and why.\n"
            "suppression remove ID: deletes suppression ID; its rule raises findings again from the\n"
            "collectors' next cycle (a raised baseline level stays).",
            {{"--all", "", "list: expired ones too"}, {"--json", "", "list: as JSON"}}};
}

// Needs at least the action word in cmd.arguments. The lease and the table check are shared by
// both actions.
int run_suppression(QuorVelmarDB& db, const ParsedCommand& cmd) {
    const std::string& action = cmd.arguments.front();
    ConnectionLease lease = db.get_connection();
    require_tables(*lease);
    if (action == "remove") {
        if (cmd.arguments.size() < 2) throw UsageError("'suppression remove' needs ID");
        const long id = parse_whole_number(cmd.arguments[1], "ID", 1, 2147483647L * 1000L);
        // When nothing matches the ID, the exception leaves before the commit and no success line
        // is printed.
        if (!audit::remove_suppression(*lease, id)) throw OperationFailed(fmt::format("no suppression {}", id));
        lease->commit();
        std::cout << fmt::format("Suppression {} removed.\n", id);
        return 0;
    }
    if (action != "list") throw UsageError("'suppression' needs list or remove, not '" + printable(action) + "'");
    const auto list = cmd.has("--all") ? audit::all_suppressions(*lease) : audit::active_suppressions(*lease);
    lease->commit();
    // An absent time becomes an empty string. Callers that need something else for a missing
    // expiry test it first.
    auto when = [](const std::optional<Instant>& t) { return t ? format_local_seconds(to_local(*t)) : std::string(); };
    if (cmd.has("--json")) {
        // A missing finding or expiry is written as JSON null, whereas the table below shows a
        // blank and "never".
        Json out = Json::array();
        for (const auto& s : list)
            out.push_back(Json{{"id", s.id}, {"rule", s.rule}, {"scope", s.scope}, {"value", s.value},
                               {"finding_id", s.finding_id ? Json(*s.finding_id) : Json()},
                               {"created_by", s.created_by}, {"created_at", when(s.created_at)}, {"reason", s.reason},
                               {"expires_at", s.expires_at ? Json(when(s.expires_at)) : Json()}});
        std::cout << to_json_text_indented(out, 2) << "\n";
        return 0;
    }
    if (list.empty()) {
        std::cout << "No suppressions.\n";
        return 0;
    }
    Table table({"ID", "RULE", "SCOPE", "VALUE", "FINDING", "BY", "AT", "UNTIL", "REASON"}, {true});
    for (const auto& s : list)
        table.add({std::to_string(s.id), s.rule, s.scope, s.value, s.finding_id ? std::to_string(*s.finding_id) : "",
                   s.created_by, when(s.created_at), s.expires_at ? when(s.expires_at) : "never", s.reason});
    std::cout << table.render();
    return 0;
}

}  // namespace qv::tools
