#pragma once
// Named traces for the behavioural rules: attacks, and benign work that must raise nothing, as
// lists of ONTAP events (write them with write_trace_file). Deterministic: the same arguments give
// the same events. Each trace is in time order; merge_traces mixes several.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/ontap_generator.h"

namespace qv::bench {

// Attacks.
// One actor renames `files` files to ".zzqx" over `seconds` and writes README_RESTORE.txt into
// `folders` folders along the way (spread evenly over the run). Defaults: 3000 files, 90 s, 40.
std::vector<TraceEvent> encryption_run(Instant start, const std::string& user, std::size_t files = 3000,
                                       double seconds = 90, std::size_t folders = 40);
// One actor writes `files` existing files in place over `seconds`, no rename. Defaults: 2000, 60 s.
std::vector<TraceEvent> overwrite_run(Instant start, const std::string& user, std::size_t files = 2000,
                                      double seconds = 60);
// One read of the decoy at `path`.
std::vector<TraceEvent> canary_touch(Instant start, const std::string& user, const std::string& path);

// Benign work.
// `users` users at office rates over `seconds`: each reads a file every 10 s or so and writes one
// every 40 s or so, in their own folders, with the odd rename and delete; every fifth user is an NFS
// user (uid only). Defaults: 200 users.
std::vector<TraceEvent> office_users(Instant start, double seconds, std::size_t users = 200, std::uint64_t seed = 7);
// One user saving `documents` documents the way office programs do, one save every `every`
// seconds: write the document, rename it to ".tmp", rename it back. Defaults: 200, every 2 s.
std::vector<TraceEvent> document_saves(Instant start, const std::string& user, std::size_t documents = 200,
                                       double every = 2);
// One actor copying `files` files into one folder over `seconds`: creates only. Defaults: 5000, 60 s.
std::vector<TraceEvent> bulk_copy(Instant start, const std::string& user, std::size_t files = 5000,
                                  double seconds = 60);

// All events of `traces` in time order (stable: equal times keep the order of the traces).
std::vector<TraceEvent> merge_traces(const std::vector<std::vector<TraceEvent>>& traces);

}  // namespace qv::bench

namespace qv::bench {

// A generated office history, as changes per 10-minute bucket (0..143) of a day: `kOfficeUsers`
// office workers in working hours on weekdays (day % 7 < 5) with the odd busy bucket, and three
// service accounts: a backup at night (7,000-9,000 a bucket from 01:00 to 03:00), an indexer all
// day (50-150), a sync account with hourly bursts (1,000-3,000). Deterministic.
inline constexpr std::size_t kOfficeUsers = 200;
std::vector<std::string> office_history_actors();  // "user000".. then svc_backup, svc_index, svc_sync
std::int64_t office_history_changes(std::size_t actor, int day, int bucket);

}  // namespace qv::bench
