#pragma once
// The registry of progress per file (velmar_source_files): how far the collector has read each
// file of each source, written in the transaction that stores the read's events (store_batch), so
// that the rows and the progress never disagree, and read at start, so that a restart resumes
// where the last run stopped whatever the times of the events.
//
// A database without the table (older than the migration that adds it) has no registry: loading
// gives nothing and store_batch writes no progress, and the collector keeps its progress in memory
// only, as before. A database whose table lacks failed_watermark (older than migration 0007)
// keeps the watermark of a failed read in memory only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvelmar/value.h"

namespace qv {

class Connection;
class QuorVelmarDB;

// One file's progress. The hashes and the inode are stored in bigint columns bit for bit.
struct SourceFileProgress {
    std::string source;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int32_t head_size = 0;   // bytes covered by head_hash; 0 for an EVTX file (its first record)
    std::uint64_t head_hash = 0;
    std::string name;             // the path it was last read under
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::optional<std::int64_t> resume_offset;   // XML: just after the last complete event read
    std::optional<std::int64_t> tail_begin;      // XML: tail_hash covers [tail_begin, resume_offset)
    std::optional<std::uint64_t> tail_hash;      // EVTX: of the record last_record_id
    std::optional<std::uint64_t> last_record_id;  // EVTX
    int dialect = 4;
    std::int64_t events = 0;  // events of the file read so far
    // A read of the file failed before any of it was stored: the watermark it is to be read at
    // whole. Such a row has no resume point and no events.
    std::optional<Instant> failed_watermark;
    // The file is gone for good: writing the row deletes it (only source, device and inode count).
    bool gone = false;
};

// Which parts of the registry the database has.
struct SourceFileRegistryShape {
    bool table = false;            // velmar_source_files (0004)
    bool failed_watermark = false;  // its failed_watermark column (0007)
};
SourceFileRegistryShape source_file_registry_shape(Connection& conn);

// True when the database has the registry table.
bool has_source_file_registry(Connection& conn);
// Every row of the registry; empty when the table is missing. Throws DatabaseError.
std::vector<SourceFileProgress> load_source_file_registry(QuorVelmarDB& db);
// Inserts or replaces the rows of `progress` (by source, device, inode), or deletes those that are
// gone, inside the caller's open transaction. `failed_watermark`: the table has that column; without
// it, rows of failed reads are left out. Throws DatabaseError.
void write_source_file_progress(Connection& conn, const std::vector<SourceFileProgress>& progress,
                                bool failed_watermark = true);

}  // namespace qv
