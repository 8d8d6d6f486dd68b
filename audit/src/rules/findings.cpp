/*
 * Converts audit events and threat records into Finding values, the common form that carries rule,
 * severity, actor, files, times and a key. catalogue_match_finding builds one finding for one
 * event, and rollup_catalogue_matches then merges such findings by source and actor, reading the
 * pattern that the first function stored in details. threat_finding converts a ThreatRecord and
 * fills gaps from the event when one is given. The key is built differently for single files,
 * rolled-up groups and behaviour findings, so a change to its format changes which findings share
 * a key.
 */
#include "quorvelmar/audit/rules/findings.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "quorvelmar/audit/events/event_intent.h"
#include "quorvelmar/audit/events/event_values.h"
#include "quorvelmar/audit/rules/behaviour_rules.h"
#include "quorvelmar/time_format.h"

namespace qv::audit {

namespace {

std::string text(const Map& m, std::string_view key) {
    // Missing and null fields both become an empty string, so callers test only for empty.
    const Value* v = m.find(key);
    if (!v || v->is_null()) return "";
    return v->is_text() ? std::string(v->as_text()) : to_display_string(*v);
}

std::optional<Instant> instant(const Map& m, std::string_view key) {
    const Value* v = m.find(key);
    if (v && v->is_instant()) return v->as_instant();
    return std::nullopt;
}

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00" as format_iso_utc writes it.
std::optional<Instant> parse_iso_utc(const std::string& s) {
    CivilTime c;
    int consumed = 0;
    // %n stores how many characters were read and is not counted in the result, so six means that
    // all date and time fields were found. The offset after them is not examined; the time is
    // taken as UTC.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &c.year, &c.month, &c.day, &c.hour, &c.minute, &c.second,
                    &consumed) != 6)
        return std::nullopt;
    std::size_t at = static_cast<std::size_t>(consumed);
    if (at < s.size() && s[at] == '.') {
        int digits = 0;
        // Digits past the sixth are counted but dropped, and shorter fractions are padded below:
        // .5 becomes 500000 and .1234567 becomes 123456.
        for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++digits)
            if (digits < 6) c.micros = c.micros * 10 + (s[at] - '0');
        for (; digits < 6; ++digits) c.micros *= 10;
    }
    return Instant{micros_from_civil(c)};
}

void add_event_facts(Finding& f, const AuditEventRecord& event) {
    f.svm = svm_of(text(event, "computer_name"));
    f.volume = volume_of(text(event, "object_name"));
    // Placeholders ("-", "console") name nobody.
    if (auto ip = named_field(event, event_field_index("user_ip"))) f.client_ip = std::string(*ip);
    if (auto actor = event_actor(event)) f.actor = *actor;
}

std::vector<std::string> texts(const Value& list) {
    std::vector<std::string> out;
    if (!list.is_list()) return out;
    // Entries that are not text are skipped, and the list stops growing at kMaxFiles, so its size
    // can be below the real number of files.
    for (const Value& v : list.as_list())
        if (v.is_text() && out.size() < Finding::kMaxFiles) out.emplace_back(v.as_text());
    return out;
}

}  // namespace

std::string svm_of(std::string_view computer) {
    // Keeps what follows the last slash: "node1/svm2" gives "svm2", and a name without a slash is
    // returned whole.
    const auto slash = computer.rfind('/');
    return std::string(slash == std::string_view::npos ? computer : computer.substr(slash + 1));
}

std::string volume_of(std::string_view object_name) {
    if (object_name.size() < 3 || object_name.front() != '(') return "";
    const auto close = object_name.find(')');
    // The closing bracket must be followed by a semicolon: "(vol1);/dir/a.txt" gives "vol1", while
    // "(vol1)/dir" gives an empty string.
    if (close == std::string_view::npos || close + 1 >= object_name.size() || object_name[close + 1] != ';') return "";
    return std::string(object_name.substr(1, close - 1));
}

Finding catalogue_match_finding(const AuditEventRecord& event, const std::string& source) {
    Finding f;
    const std::string pattern = text(event, "ransomware_pattern");
    std::string file = text(event, "file_path");
    if (file.empty()) file = text(event, "object_name");
    f.rule = "catalogue_match";
    f.severity = Severity::high;
    f.type = "ransomware";
    f.reason = fmt::format("Catalogue pattern {}: {}", pattern, file);
    f.source = source;
    add_event_facts(f, event);
    f.files = {file};
    f.file_count = 1;
    f.event_count = 1;
    f.first_event = f.last_event = instant(event, "time_created");
    // The file is part of the key, so matches on different files stay distinct until they are
    // rolled up.
    f.key = "catalogue_match:" + file;
    f.details.set("pattern", pattern);
    return f;
}

std::vector<Finding> rollup_catalogue_matches(const std::vector<Finding>& matches) {
    struct Group {
        // These point into the caller's vector, which must stay unchanged while the groups are in
        // use.
        std::vector<const Finding*> members;
        std::vector<std::string> patterns;
    };
    std::vector<std::pair<std::string, Group>> groups;  // (source \t actor) in order of appearance
    for (const Finding& m : matches) {
        const std::string id = m.source + '\t' + m.actor;
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == id; });
        // insert may move the elements, so the iterator it returns replaces the old one.
        if (it == groups.end()) it = groups.insert(groups.end(), {id, Group{}});
        it->second.members.push_back(&m);
        const Value* p = m.details.find("pattern");
        const std::string pattern = p && p->is_text() ? std::string(p->as_text()) : "";
        if (!pattern.empty() && std::find(it->second.patterns.begin(), it->second.patterns.end(), pattern) ==
                                    it->second.patterns.end())
            it->second.patterns.push_back(pattern);
    }
    std::vector<Finding> out;
    for (const auto& [id, g] : groups) {
        // A lone match passes through untouched and keeps its per-file key.
        if (g.members.size() == 1) {
            out.push_back(*g.members.front());
            continue;
        }
        const Finding& first = *g.members.front();
        // Starts from the first member, so fields not reset below, such as client_ip, keep that
        // member's value.
        Finding f = first;
        std::string named;
        for (std::size_t i = 0; i < g.patterns.size() && i < kRollupPatternsNamed; ++i) named += (i ? ", " : "") + g.patterns[i];
        if (g.patterns.size() > kRollupPatternsNamed) named += ", …";
        f.reason = fmt::format("{} files renamed to catalogue patterns by {}: {}", g.members.size(),
                               first.actor.empty() ? "an unknown actor" : first.actor, named);
        f.severity = g.members.size() >= kCriticalCatalogueMatches ? Severity::critical : Severity::high;
        // Cleared because the loop below visits the first member again and would list its file
        // twice.
        f.files.clear();
        f.file_count = static_cast<std::int64_t>(g.members.size());
        f.event_count = f.file_count;
        for (const Finding* m : g.members) {
            // The list is capped, but file_count above still covers all members.
            if (f.files.size() < Finding::kMaxFiles && !m->files.empty()) f.files.push_back(m->files.front());
            // Widens the span to the earliest start and latest end, skipping members without
            // times: 10:05, 10:00 and 10:02 give 10:00 to 10:05.
            if (m->first_event && (!f.first_event || *m->first_event < *f.first_event)) f.first_event = m->first_event;
            if (m->last_event && (!f.last_event || *m->last_event > *f.last_event)) f.last_event = m->last_event;
            // The first volume that is not empty stays: "", "v1", "v2" gives "v1".
            if (f.volume != m->volume) f.volume = f.volume.empty() ? m->volume : f.volume;
        }
        f.key = "catalogue_match:" + first.source + ":" + first.actor;
        List patterns;
        for (const std::string& p : g.patterns) patterns.emplace_back(p);
        f.details = Map{};
        f.details.set("patterns", std::move(patterns));
        out.push_back(std::move(f));
    }
    return out;
}

Finding threat_finding(const ThreatRecord& threat, const AuditEventRecord* event, const std::string& source) {
    Finding f;
    f.rule = text(threat, "detection_rule");
    // A missing or unreadable severity becomes medium.
    f.severity = parse_severity(text(threat, "severity")).value_or(Severity::medium);
    f.type = text(threat, "threat_type");
    f.reason = text(threat, "detection_reason");
    f.source = source;
    if (event) add_event_facts(f, *event);
    const std::vector<std::string> users = texts(threat.get("affected_users"));
    // The behaviour rules name their actor; the name rules take the event's.
    if (is_behaviour_finding(threat) && !users.empty()) f.actor = users.front();
    else if (f.actor.empty() && !users.empty()) f.actor = users.front();
    f.files = texts(threat.get("affected_files"));
    f.file_count = static_cast<std::int64_t>(f.files.size());
    f.event_count = 1;
    const Value& raw = threat.get("raw_detection_data");
    if (raw.is_map()) {
        f.details = raw.as_map();
        if (const Value* count = raw.as_map().find("count"); count && count->is_int()) {
            f.event_count = count->as_int();
            // The stored count can exceed the listed files but never lowers their number: count
            // 500 with 20 files gives 500 events and 500 files, while count 3 with 5 files gives 3
            // events and 5 files.
            f.file_count = std::max<std::int64_t>(f.file_count, count->as_int());
        }
        if (const Value* t = raw.as_map().find("first_event_time"); t && t->is_text()) f.first_event = parse_iso_utc(std::string(t->as_text()));
        if (const Value* t = raw.as_map().find("last_event_time"); t && t->is_text()) f.last_event = parse_iso_utc(std::string(t->as_text()));
        // Read last, so a single event_time replaces both ends of the span.
        if (const Value* t = raw.as_map().find("event_time"); t && t->is_text()) f.first_event = f.last_event = parse_iso_utc(std::string(t->as_text()));
    }
    // The event's own time is used only when the raw data left no last time, and it then sets both
    // ends.
    if (event && !f.last_event) f.first_event = f.last_event = instant(*event, "time_created");
    // Behaviour: one episode of a rule for an actor; name rules: one file.
    if (is_behaviour_finding(threat)) f.key = f.rule + ":" + (f.actor.empty() ? std::string("Unknown") : f.actor);
    else f.key = f.rule + ":" + (f.files.empty() ? f.reason : f.files.back());
    return f;
}

}  // namespace qv::audit
