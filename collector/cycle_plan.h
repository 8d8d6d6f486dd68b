#pragma once
// The plan of one cycle, shared by the cycle and by the handling of each file of it.

#include <cstddef>
#include <exception>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audit_paths.h"
#include "monitor.h"
#include "quorvelmar/audit/read/source_files.h"
#include "quorvelmar/finding.h"
#include "quorvelmar/value.h"

namespace qv::collector {

// A cycle runs in three steps: every source is planned in list order (its path, its watermark,
// its files and which of them must be read), the reads start on the pool, and then each source's
// files are taken in order, their lines written and their events classified and stored.
struct QuorVelmarMonitor::FileJob {
    enum class Kind { read, grown, unchanged, unread_old };
    std::string source;
    std::string path;
    audit::FileIdentity identity;  // as listed (inode 0: not examined)
    // A file without progress is read whole at this watermark: the source's, or the one of the
    // cycle in which a read of the file first failed.
    Instant watermark;
    Kind kind = Kind::read;
    audit::ReadMemory::Entry kept;  // for grown, unchanged and unread_old
    bool reads() const { return kind == Kind::read || kind == Kind::grown; }  // the file is opened and read
};

// What one file's read has handed out in parts so far, shared by the finishes of its stores.
struct QuorVelmarMonitor::FileParts {
    // A part could not be stored: the rest of the read is not stored either (it would carry the
    // file's progress past the part), and the file is read on from the last part stored.
    bool failed = false;
    std::size_t in_flight = 0;  // parts handed to the store whose finish has not run
    // One per part handed to the store, true once it committed: the store of the file's end
    // waits for them on its own thread, so the cycle goes on while they run.
    std::vector<std::shared_future<bool>> stores;
    // What is kept of the file after the last part that committed with every part before it:
    // a part stored while others are in flight carries this rather than its own.
    std::optional<audit::ReadMemory::Entry> committed;
    // The lines of parts handed out while the part before them was in flight, oldest first: each
    // is written once that part has finished, after its findings, as with one part at a time.
    std::deque<std::function<void()>> waiting_lines;
};

// A stop asked for while a file is handed out in parts: the rest of the cycle is left for the
// next start, which reads on from the last part stored. Not a std::exception: no handler of a
// failed read or source takes it for one.
struct ReadStopped {};

// The newest stored event of every source, from one query at the start of the cycle; `error`:
// the query failed, and every source is skipped for the cycle.
struct QuorVelmarMonitor::Watermarks {
    std::map<std::string, std::optional<Instant>> newest;
    std::exception_ptr error;
};

struct QuorVelmarMonitor::SourcePlan {
    std::size_t index = 0;
    std::string name;
    std::string path;
    std::vector<std::string> warnings;
    std::optional<AuditPath::Problem> problem;
    std::exception_ptr error;
    bool directory = false;  // an audit_dir source: a file that cannot be read fails alone
    bool locked_out = false;  // another collector holds the source's lock: skipped this cycle
    Instant watermark;
    // No stored event yet: the watermark is the start of the first window, and what a read skips
    // is older than that window rather than stored.
    bool fresh = false;
    double lookback_hours = 1;
    // The newest stored event: the watermark query's answer, then what this cycle stored (the
    // lag metric's, without a second query).
    std::optional<Instant> newest;
    std::vector<std::size_t> jobs;
    // Catalogue matches of the batches committed in this pass, rolled up per actor at its end.
    std::vector<Finding> catalogue_matches;
    // Files passed over as unchanged: one line for all of them once the source's files are done.
    std::size_t unchanged = 0;
    // Known files gone for good (gone_files.h): their progress is let go this cycle.
    std::vector<audit::FileIdentity> gone;

    // The count line's ending: for a new source, why its events were skipped.
    std::string skipped_note(std::size_t skipped) const {
        if (!fresh || skipped == 0) return "";
        return fmt::format(" (older than the source's first window of {} h)", format_real_short(lookback_hours));
    }
    static std::string format_real_short(double hours) {
        return hours == static_cast<double>(static_cast<long long>(hours)) ? std::to_string(static_cast<long long>(hours))
                                                                            : fmt::format("{}", hours);
    }
};

}  // namespace qv::collector
