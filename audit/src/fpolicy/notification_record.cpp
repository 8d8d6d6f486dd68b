/*
 * Maps a parsed notification onto the fields of an audit event record and settles its identity and
 * time. The action, paths and numbers are derived first, then the fields are appended in one fixed
 * order. The unique id joins VsUUID, session id and ReqId. FirstArrivals remembers the time first
 * given to a key, for notifications without a plausible time of their own.
 */
#include "quorvelmar/audit/fpolicy/notification_record.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "quorvelmar/audit/events/event_values.h"
#include "quorvelmar/json.h"
#include "quorvelmar/text.h"

namespace qv::audit::fpolicy {

namespace {

// 86,400,000,000, in the microseconds that Instant::micros counts; a generation time may lie this
// far from the arrival on either side.
constexpr std::int64_t kDayMicros = 24LL * 3600 * 1'000'000;

struct Action {
    std::string type;
    std::optional<std::string> access_mask;
    std::optional<std::string> desired_access;
};

// Files and directories share the rename and delete types. A CLOSE counts as a write only if
// WrBytes is a positive number: "512" gives file_access with mask 0x2, while "0" or unreadable
// text gives file_close. Other operations keep their name in lower case, so an empty one gives
// "file_".
Action action_of(const Notification& n) {
    const std::string& op = n.operation;
    if (op == "REN" || op == "REN_DIR") return {"file_rename", std::nullopt, std::nullopt};
    if (op == "DEL" || op == "DEL_DIR") return {"file_delete", std::nullopt, std::nullopt};
    if (op == "WR") return {"file_access", "0x2", "Write Data"};
    if (op == "RD") return {"file_access", "0x1", "Read Data"};
    if (op == "CLOSE" && n.wr_bytes) {
        const auto written = parse_decimal_integer(*n.wr_bytes);
        if (written && *written > 0) return {"file_access", "0x2", "Write Data"};
    }
    return {"file_" + to_lower(op), std::nullopt, std::nullopt};
}

// With volume "vol1", /dir/a.txt becomes (vol1);/dir/a.txt. A null volume leaves the path as it
// is.
std::string named(const std::string& path, const std::string* volume) {
    if (!volume) return path;
    return "(" + *volume + ");" + path;
}

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

}  // namespace

// The same ReqId in the same session gives the same id, which is what lets a repeated notification
// be recognised.
std::string notification_unique_id(std::string_view vs_uuid, std::string_view session_id, std::string_view req_id) {
    return fmt::format("fpolicy_{}_{}_{}", vs_uuid, session_id, req_id);
}

// Gives nullopt for text that can't be read or that lies more than a day from the arrival; the
// caller then needs another source for the time.
std::optional<Instant> plausible_generation_time(std::string_view text, Instant arrival) {
    auto near = [&](std::int64_t micros) { return micros >= arrival.micros - kDayMicros && micros <= arrival.micros + kDayMicros; };
    if (const auto number = parse_decimal_integer(text)) {
        const std::int64_t v = *number;
        // The number may be nanoseconds, microseconds, milliseconds or seconds; a scale that
        // overflows is no candidate.
        auto scaled = [](std::int64_t x, std::int64_t factor) -> std::optional<std::int64_t> {
            std::int64_t out = 0;
            if (__builtin_mul_overflow(x, factor, &out)) return std::nullopt;
            return out;
        };
        // Tried as microseconds, nanoseconds, milliseconds, then seconds, and the first within a
        // day of the arrival is taken. For 1700000000 and an arrival near that moment, the first
        // three readings all fall in January 1970, and only the last, 1,700,000,000,000,000
        // microseconds, fits.
        for (std::optional<std::int64_t> micros : {std::optional<std::int64_t>(v), std::optional<std::int64_t>(v / 1000),
                                                   scaled(v, 1000), scaled(v, 1'000'000)})
            if (micros && near(*micros)) return Instant{*micros};
        return std::nullopt;
    }
    if (const auto t = parse_iso_timestamp(text); t && near(t->micros)) return t;
    return std::nullopt;
}

AuditEventRecord notification_record(const Notification& n, const RecordOrigin& origin, Instant time_created) {
    const Action action = action_of(n);
    const bool rename = action.type == "file_rename";
    const std::optional<std::string> path = preferred_path(n.access_path);
    const std::optional<std::string> target = preferred_path(n.target_path);
    std::optional<std::string> object_name;
    std::optional<std::string> old_path, new_path;
    if (path) object_name = named(*path, origin.volume_name);
    // A rename is recorded under its new path, so file_path and extension below describe the new
    // name; without a target it keeps the old one. For another operation that has a target,
    // old_path and new_path are filled but object_name stays the accessed path.
    if (rename || target) {
        if (path) old_path = named(*path, origin.volume_name);
        if (target) new_path = named(*target, origin.volume_name);
        if (rename && new_path) object_name = new_path;
    }
    std::optional<std::string> file_path, extension;
    if (object_name) {
        if (auto p = extract_file_path(*object_name)) file_path = std::string(*p);
        extension = extract_file_extension(*object_name);
    }
    // An address, uid or size that does not parse leaves its field empty and does not stop the
    // record; the text as received is still in raw_event_data.
    const std::optional<std::string> ip = n.client_ip && is_ip_address(*n.client_ip) ? n.client_ip : std::nullopt;
    const std::optional<std::int32_t> uid = n.unix_uid ? parse_digits_int32(*n.unix_uid) : std::nullopt;
    const std::optional<std::int64_t> size = n.file_size ? parse_decimal_integer(*n.file_size) : std::nullopt;

    Json raw = Json::object();
    raw["req_type"] = n.req_type;
    raw["req_id"] = n.req_id;
    raw["vs_uuid"] = std::string(origin.vs_uuid);
    raw["session_id"] = std::string(origin.session_id);
    raw["notification"] = n.fields;

    const std::string source_type = n.protocol == "SMB" ? "FPOLICY-SMB" : n.protocol == "NFS" ? "FPOLICY-NFS"
                                                                                          : "FPOLICY-" + n.protocol;
    AuditEventRecord r;
    // Each record gets the same names in the same order. What a notification can't supply is
    // pushed as an empty Value, not left out.
    r.reserve(kEventFields.size());
    r.push_back("unique_id", notification_unique_id(origin.vs_uuid, origin.session_id, n.req_id));
    r.push_back("time_created", time_created);
    r.push_back("event_id", Value());
    r.push_back("event_name", n.req_type);
    r.push_back("source_system", std::string(origin.source_system));
    r.push_back("source_type", source_type);
    r.push_back("result", "CLEAN");
    // The SVM as an audit file names it in `Computer`: findings and responses read it from there.
    r.push_back("computer_name", origin.source_system.empty() ? Value() : Value(std::string(origin.source_system)));
    r.push_back("computer_uuid", std::string(origin.vs_uuid));
    r.push_back("channel", Value());
    r.push_back("provider_name", "FPolicy");
    r.push_back("provider_guid", Value());
    r.push_back("event_version", Value());
    r.push_back("event_level", Value());
    r.push_back("username", Value());
    r.push_back("user_sid", optional_text(n.win_sid));
    r.push_back("domain_name", Value());
    r.push_back("user_ip", optional_text(ip));
    r.push_back("user_port", Value());
    r.push_back("object_type", optional_text(n.file_type));
    r.push_back("object_name", optional_text(object_name));
    r.push_back("file_path", optional_text(file_path));
    r.push_back("file_extension", optional_text(extension));
    r.push_back("action_type", action.type);
    r.push_back("action_result", Value());  // a notification carries no audit outcome
    r.push_back("access_mask", optional_text(action.access_mask));
    r.push_back("desired_access", optional_text(action.desired_access));
    r.push_back("old_path", optional_text(old_path));
    r.push_back("new_path", optional_text(new_path));
    r.push_back("file_size", size ? Value(static_cast<long long>(*size)) : Value());
    r.push_back("security_descriptor", Value());
    r.push_back("handle_id", Value());
    r.push_back("raw_event_data", to_json_text(raw));
    r.push_back("unix_uid", uid ? Value(*uid) : Value());
    r.push_back("unix_gid", Value());
    return r;
}

// Later calls with a known key get the first time back, whatever arrival they bring. Takes no lock
// of its own, so calls from several threads have to be serialised by the caller.
Instant FirstArrivals::time_for(const std::string& key, Instant arrival) {
    if (auto it = times_.find(key); it != times_.end()) return it->second;
    times_.emplace(key, arrival);
    order_.push_back(key);
    // The oldest key by insertion goes first, and a lookup does not renew it. With capacity 2,
    // keys a, b, c drop a, and a later a counts as new. The map entry is erased before pop_front,
    // which destroys the key being used.
    while (order_.size() > capacity_) {
        times_.erase(order_.front());
        order_.pop_front();
    }
    return arrival;
}

}  // namespace qv::audit::fpolicy
