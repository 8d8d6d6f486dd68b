/*
 * Puts a finding into words for the outputs: a title, an emoji, a time, a list of labelled facts,
 * a subject line for a batch and a numeric score. The finding's type picks the wording, and health
 * findings are split into errors and warnings at severity high. finding_facts() gathers the facts
 * in a fixed order and leaves out empty ones; layout and escaping are left to the caller, as
 * EmailOutput::render() shows.
 */
#include "quorvelmar/outputs/finding_text.h"

#include <algorithm>

#include <fmt/format.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"

namespace qv::outputs {

namespace {

std::string upper(std::string_view s) { return to_upper_ascii(s); }

// Looks for a "details" member inside the finding's details. Absent or null gives an empty text,
// which finding_facts() then leaves out.
std::string detail_text(const Finding& f) {
    const Value* details = f.details.find("details");
    if (!details || details->is_null()) return "";
    return details->is_text() ? std::string(details->as_text()) : to_display_string(*details);
}

}  // namespace

std::string finding_title(const Finding& f) {
    const std::string severity = upper(severity_name(f.severity));
    if (f.type == "ransomware") return "RANSOMWARE — " + severity;
    if (f.type == "canary") return "CANARY FILE TOUCHED — " + severity;
    if (f.type == "suspicious_activity") return "SUSPICIOUS ACTIVITY — " + severity;
    if (f.type == "health") return (f.severity >= Severity::high ? "QUORVELMAR ERROR — " : "QUORVELMAR WARNING — ") + severity;
    // Other types serve as their own title: "backup" at severity low gives "BACKUP — LOW".
    return upper(f.type.empty() ? std::string("finding") : f.type) + " — " + severity;
}

std::string finding_emoji(const Finding& f) {
    if (f.type == "ransomware") return "🛡️";
    if (f.type == "canary") return "🐤";
    if (f.type == "suspicious_activity") return "🔎";
    return f.severity >= Severity::high ? "🚨" : "⚠️";
}

// The latest event counts first, then the earliest; a finding with neither shows the moment of the
// call.
std::string finding_time(const Finding& f) {
    if (f.last_event) return format_local_seconds(to_local(*f.last_event));
    if (f.first_event) return format_local_seconds(to_local(*f.first_event));
    return format_local_seconds(now_local());
}

std::vector<FactLine> finding_facts(const Finding& f, std::size_t max_files) {
    std::vector<FactLine> out;
    // Skipping empty values here lets the calls below pass optional fields without checking them.
    auto add = [&](const char* emoji, const char* label, std::string value) {
        if (!value.empty()) out.push_back({emoji, label, std::move(value)});
    };
    add("🕐", "Time", finding_time(f));
    if (f.type == "health") {
        // A health finding names the part that failed, as the alerts always have.
        const bool error = f.severity >= Severity::high;
        add(error ? "💥" : "⚠️", error ? "Error" : "Warning", f.reason);
        const Value* component = f.details.find("component");
        // The component named in the details takes precedence over the finding's source.
        add("📂", "Source", component && component->is_text() ? std::string(component->as_text()) : f.source);
    } else {
        add("📋", "Rule", f.rule);
        add("🔍", "Reason", f.reason);
        add("📂", "Source", f.source);
    }
    add("🖥️", "SVM", f.svm);
    add("💾", "Volume", f.volume);
    add("👤", "Actor", f.actor);
    add("🌐", "Client IP", f.client_ip);
    if (!f.files.empty()) {
        std::string files;
        const std::size_t shown = std::min(max_files, f.files.size());
        for (std::size_t i = 0; i < shown; ++i) files += (i ? ", " : "") + f.files[i];
        // file_count may exceed the names kept, and the larger of the two is shown. With a count
        // of 500, 30 names and a maximum of 20, the text is 20 names and ", … (500 in all)".
        const auto total = std::max<std::int64_t>(f.file_count, static_cast<std::int64_t>(f.files.size()));
        if (static_cast<std::size_t>(total) > shown) files += fmt::format(", … ({} in all)", total);
        add("📁", "Files", files);
    }
    if (f.finding_id) add("🆔", "Finding", std::to_string(*f.finding_id));
    add("🔍", "Details", detail_text(f));
    for (const std::string& action : f.actions) add("🛠️", "Action", action);
    return out;
}

std::string findings_subject(const std::vector<Finding>& findings) {
    if (findings.empty()) return "[QuorVelmar] no findings";
    if (findings.size() == 1) {
        const Finding& f = findings.front();
        return fmt::format("[QuorVelmar] {} {}: {}", upper(severity_name(f.severity)), f.rule, f.reason);
    }
    Severity top = Severity::info;
    std::vector<std::string> rules;
    for (const Finding& f : findings) {
        top = std::max(top, f.severity);
        // A plain search keeps the rules in the order they first appear, without duplicates; a
        // sorted set would lose that order.
        if (std::find(rules.begin(), rules.end(), f.rule) == rules.end()) rules.push_back(f.rule);
    }
    std::string list;
    // Five rules are named at most; a sixth distinct one turns into "…".
    for (std::size_t i = 0; i < rules.size() && i < 5; ++i) list += (i ? ", " : "") + rules[i];
    if (rules.size() > 5) list += ", …";
    return fmt::format("[QuorVelmar] {} findings, highest {} ({})", findings.size(), upper(severity_name(top)), list);
}

int severity_score(Severity severity) {
    switch (severity) {
        case Severity::info: return 1;
        case Severity::low: return 3;
        case Severity::medium: return 5;
        case Severity::high: return 8;
        case Severity::critical: return 10;
    }
    // A value outside the enumeration is scored like medium.
    return 5;
}

}  // namespace qv::outputs
