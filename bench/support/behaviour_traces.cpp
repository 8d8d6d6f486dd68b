/*
 * Builds lists of file events for the behavioural rules by arithmetic on the arguments, with
 * random draws only for the office traffic and the history counts. The trace builders stamp events
 * as offsets from a start instant and return plain lists that share no state. Lists built
 * separately can overlap in time and are then combined by a stable sort, which the office traffic
 * also uses on its own per-user lists. The history functions at the end are separate: they yield
 * change counts, tied together by actor index.
 */
#include "support/behaviour_traces.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/random.h"

namespace qv::bench {

namespace {

using Kind = TraceEvent::Kind;

// Fractions of a microsecond are cut off, so 0.05 s adds exactly 50000.
Instant after(Instant start, double seconds) {
    return Instant{start.micros + static_cast<std::int64_t>(seconds * 1e6)};
}

TraceEvent event(Instant t, Kind kind, const std::string& user, std::string path, std::string new_path = {}) {
    TraceEvent e;
    e.time = t;
    e.kind = kind;
    e.user = user;
    e.path = std::move(path);
    e.new_path = std::move(new_path);
    return e;
}

}  // namespace

std::vector<TraceEvent> encryption_run(Instant start, const std::string& user, std::size_t files, double seconds,
                                       std::size_t folders) {
    std::vector<TraceEvent> out;
    // Dividing by files - 1 puts the last rename at start + seconds. One file gets step 0, which
    // avoids a division by zero, and zero files never reach the subtraction, which would wrap.
    const double step = files > 1 ? seconds / static_cast<double>(files - 1) : 0;
    const std::size_t per_folder = std::max<std::size_t>(1, files / std::max<std::size_t>(folders, 1));
    for (std::size_t i = 0; i < files; ++i) {
        const Instant t = after(start, static_cast<double>(i) * step);
        // The remainder of the division goes to the last folder: 10 files in 4 folders give 2 per
        // folder, and files 8 and 9 are held in folder 3 instead of opening a fifth.
        const std::size_t folder = std::min(i / per_folder, folders ? folders - 1 : 0);
        const std::string dir = fmt::format("/projects/p{:02}", folder);
        // The second condition stops another note once the folder index is clamped, as at file 8
        // of that example. With folders 0 no note is written. The note has the same time as the
        // folder's first rename and must be pushed first to precede it.
        if (i % per_folder == 0 && i / per_folder < folders)
            out.push_back(event(t, Kind::write, user, dir + "/README_RESTORE.txt"));
        const std::string file = fmt::format("{}/doc_{:05}.docx", dir, i);
        out.push_back(event(t, Kind::rename, user, file, file + ".zzqx"));
    }
    return out;
}

std::vector<TraceEvent> overwrite_run(Instant start, const std::string& user, std::size_t files, double seconds) {
    std::vector<TraceEvent> out;
    const double step = files > 1 ? seconds / static_cast<double>(files - 1) : 0;
    for (std::size_t i = 0; i < files; ++i)
        out.push_back(event(after(start, static_cast<double>(i) * step), Kind::write, user,
                            fmt::format("/finance/ledger/sheet_{:05}.xlsx", i)));
    return out;
}

std::vector<TraceEvent> canary_touch(Instant start, const std::string& user, const std::string& path) {
    return {event(start, Kind::read, user, path)};
}

std::vector<TraceEvent> office_users(Instant start, double seconds, std::size_t users, std::uint64_t seed) {
    // One generator serves the users in turn, so an added or removed draw shifts everything after
    // it, including later users.
    Random rnd(seed);
    std::vector<std::vector<TraceEvent>> per_user(users);
    for (std::size_t u = 0; u < users; ++u) {
        const std::string name = u % 5 == 4 ? std::string() : fmt::format("user{:03}", u);
        const int uid = 2000 + static_cast<int>(u);
        const std::string home = fmt::format("/home/u{:03}", u);
        double t = rnd.unit() * 10;
        while (t < seconds) {
            const double r = rnd.unit();
            const std::string file = fmt::format("{}/doc_{:03}.docx", home, rnd.below(400));
            TraceEvent e;
            // With a mean gap of 8 s, a 0.78 share gives a read about every 10 s and a 0.20 share
            // a write about every 40 s.
            if (r < 0.78) e = event(after(start, t), Kind::read, name, file);
            else if (r < 0.98) e = event(after(start, t), Kind::write, name, file);
            else if (r < 0.99) e = event(after(start, t), Kind::rename, name, file, file + ".old");
            else e = event(after(start, t), Kind::remove, name, file);
            e.uid = uid;
            per_user[u].push_back(std::move(e));
            t += 2 + rnd.unit() * 12;  // about one event every 8 s
        }
    }
    // The lists are joined user by user, so only this merge puts the whole trace in time order.
    return merge_traces(per_user);
}

std::vector<TraceEvent> document_saves(Instant start, const std::string& user, std::size_t documents, double every) {
    std::vector<TraceEvent> out;
    for (std::size_t i = 0; i < documents; ++i) {
        // The save's last rename comes 0.10 s after its write, so the list stays in time order
        // only while `every` is at least that. Names repeat after 20 saves, which works because
        // each save ends under the original name.
        const Instant t = after(start, static_cast<double>(i) * every);
        const std::string doc = fmt::format("/home/{}/drafts/draft_{:03}.docx", user, i % 20);
        out.push_back(event(t, Kind::write, user, doc));
        out.push_back(event(after(t, 0.05), Kind::rename, user, doc, doc + ".tmp"));
        out.push_back(event(after(t, 0.10), Kind::rename, user, doc + ".tmp", doc));
    }
    return out;
}

std::vector<TraceEvent> bulk_copy(Instant start, const std::string& user, std::size_t files, double seconds) {
    std::vector<TraceEvent> out;
    const double step = files > 1 ? seconds / static_cast<double>(files - 1) : 0;
    for (std::size_t i = 0; i < files; ++i)
        out.push_back(event(after(start, static_cast<double>(i) * step), Kind::create, user,
                            fmt::format("/archive/2024/photo_{:05}.jpg", i)));
    return out;
}

std::vector<TraceEvent> merge_traces(const std::vector<std::vector<TraceEvent>>& traces) {
    std::vector<TraceEvent> out;
    for (const auto& t : traces) out.insert(out.end(), t.begin(), t.end());
    // Stability keeps a ransom note ahead of the rename that shares its time.
    std::stable_sort(out.begin(), out.end(),
                     [](const TraceEvent& a, const TraceEvent& b) { return a.time.micros < b.time.micros; });
    return out;
}

}  // namespace qv::bench

namespace qv::bench {

// The position in this list is the `actor` argument of office_history_changes: 200 is svc_backup,
// 201 svc_index and 202 svc_sync, so the order must match the branches there.
std::vector<std::string> office_history_actors() {
    std::vector<std::string> out;
    for (std::size_t u = 0; u < kOfficeUsers; ++u) out.push_back(fmt::format("user{:03}", u));
    out.insert(out.end(), {"svc_backup", "svc_index", "svc_sync"});
    return out;
}

std::int64_t office_history_changes(std::size_t actor, int day, int b) {
    // A fresh generator seeded from the three arguments makes each count independent of call
    // order. Actor 0, day 0, bucket 1 seeds with 7920.
    Random rnd(actor * 1000003ULL + static_cast<std::uint64_t>(day) * 104729ULL + static_cast<std::uint64_t>(b) * 7919ULL + 1);
    if (actor < kOfficeUsers) {
        if (day % 7 >= 5 || b < 48 || b >= 108) return 0;  // weekdays 08:00-18:00
        const double r = rnd.unit();
        if (r < 0.4) return 0;
        if (r < 0.97) return 1 + static_cast<std::int64_t>(rnd.unit() * 15);
        return 20 + static_cast<std::int64_t>(rnd.unit() * 40);  // a folder saved, a batch of scans
    }
    if (actor == kOfficeUsers) return b >= 6 && b < 18 ? 7000 + static_cast<std::int64_t>(rnd.unit() * 2000) : 0;
    if (actor == kOfficeUsers + 1) return 50 + static_cast<std::int64_t>(rnd.unit() * 100);
    // This branch takes every index above svc_index, with the burst in the first bucket of each
    // hour.
    return b % 6 == 0 ? 1000 + static_cast<std::int64_t>(rnd.unit() * 2000) : static_cast<std::int64_t>(rnd.unit() * 5);
}

}  // namespace qv::bench
