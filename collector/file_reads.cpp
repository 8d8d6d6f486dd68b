#include "file_reads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "audit_paths.h"
#include "quorvelmar/audit/read/evtx_reader.h"
#include "quorvelmar/text.h"

namespace qv::collector {

namespace {

using audit::AuditEventProcessor;

constexpr int kNoDialect = AuditEventProcessor::kNoDialect;
constexpr std::size_t kMaxKeptLines = 1000;

// Makes the read of a grown file's new part (`tail`) what a full read gives: the earlier part's
// lines, then the new part's, then the count of both.
void join_full_read(const audit::ReadMemory::Entry& kept, const std::string& path, AuditEventProcessor::FileRead& tail) {
    std::vector<AuditEventProcessor::LogLine> lines;
    for (const auto& [level, message] : kept.lines) lines.push_back({level, message});
    for (std::size_t i = 0; i + 1 < tail.lines.size(); ++i) lines.push_back(std::move(tail.lines[i]));
    tail.skipped += kept.readable;
    lines.push_back({log::INFO, fmt::format("📄 {}: {} new | {} skipped", base_name(path), tail.new_events, tail.skipped)});
    tail.lines = std::move(lines);
}

// False when the file at `fd` is no longer as `identity` found it, or cannot be examined.
bool still_as(int fd, const audit::FileIdentity& identity) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && identity_of(st) == identity;
}

// True when the file at `fd` is the one `identity` found and still holds `offset` bytes.
bool still_grown_from(int fd, const audit::FileIdentity& identity, std::int64_t offset) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_dev == identity.device && st.st_ino == identity.inode && st.st_size >= offset;
}

bool read_grown(const AuditEventProcessor& processor, const audit::ReadMemory::Entry& kept, const audit::AuditFile& file,
                const std::string& source, FileOutcome& out) {
    const audit::FileIdentity& now = file.identity();
    if (!kept.resume || now.device != kept.identity.device || now.inode != kept.identity.inode ||
        now.size <= kept.identity.size || !audit::head_print_holds(file.fd(), kept.head))
        return false;
    audit::ResumePoint resume = *kept.resume;
    // A point from the registry carries no document start: it is the file's own, checked by its head.
    if (resume.prefix.empty()) {
        std::optional<std::string> prefix = audit::document_prefix(file.fd(), now.size);
        if (!prefix) return false;
        resume.prefix = std::move(*prefix);
    }
    if (!audit::resume_point_holds(file.fd(), resume)) return false;
    // Every event after the resume point is new, whatever its time: the unique key removes repeats.
    AuditEventProcessor::FileRead tail =
        processor.read_file_from(file.fd(), resume.offset, resume.prefix, file.path(), source, std::nullopt);
    // Not readable, or events of another kind than the file's: only a full read tells what it gives.
    if (!tail.well_formed ||
        (tail.dialect_rank != kNoDialect && kept.dialect_rank != kNoDialect && tail.dialect_rank != kept.dialect_rank))
        return false;
    if (tail.dialect_rank == kNoDialect) tail.dialect_rank = kept.dialect_rank;
    join_full_read(kept, file.path(), tail);
    out.read = std::move(tail);
    out.resumed = true;
    return true;
}

// An EVTX file read on after the last record of a clean earlier read: the lines of a full read
// are the earlier part's, the new records', then the count of both. False: read it whole.
bool read_grown_evtx(const AuditEventProcessor& processor, const audit::ReadMemory::Entry& kept,
                     const audit::AuditFile& file, const std::string& open_path, const std::string& source,
                     int threads, FileOutcome& out) {
    if (!kept.evtx_resume || !audit::evtx_resume_point_holds(file.fd(), *kept.evtx_resume)) return false;
    AuditEventProcessor::EvtxRead tail =
        processor.read_evtx(open_path, file.path(), source, std::nullopt, kept.evtx_resume->last_record_id, threads);
    if (!tail.clean) return false;
    join_full_read(kept, file.path(), tail.read);
    out.read = std::move(tail.read);
    out.resumed = true;
    if (tail.last_record_id) out.evtx_resume = audit::find_evtx_resume_point(file.fd(), *tail.last_record_id);
    return true;
}

void read_evtx_file(const AuditEventProcessor& processor, const audit::AuditFile& file, const std::string& source,
                    Instant watermark, const audit::ReadMemory::Entry* grown_from, int threads, FileOutcome& out) {
    // libevtx opens by path: this one is the descriptor already examined, whatever the name now names.
    const std::string open_path = "/proc/self/fd/" + std::to_string(file.fd());
    if (grown_from && read_grown_evtx(processor, *grown_from, file, open_path, source, threads, out)) return;
    AuditEventProcessor::EvtxRead whole = processor.read_evtx(open_path, file.path(), source, watermark, std::nullopt, threads);
    out.read = std::move(whole.read);
    out.resumed = false;
    // A damaged file is read whole each time it changes: its lines cannot be split at a record.
    if (whole.clean && whole.last_record_id)
        out.evtx_resume = audit::find_evtx_resume_point(file.fd(), *whole.last_record_id);
}

}  // namespace

FileOutcome read_audit_file(const AuditEventProcessor& processor, const std::string& path, const std::string& source,
                            Instant watermark, const audit::ReadMemory::Entry* grown_from, int evtx_threads) {
    FileOutcome out;
    std::optional<audit::AuditFile> file;
    try {
        file.emplace(path);
    } catch (const std::system_error& e) {
        // As the reader reports a file it cannot open: one error line, the source goes on.
        out.read.lines.push_back(
            {log::ERROR, fmt::format("Failed to parse audit file {}: cannot open file: {}", path, e.code().message())});
        return out;
    }
    out.identity = file->identity();
    char head[audit::kEvtxSignature.size()];
    const ssize_t got = ::pread(file->fd(), head, sizeof head, 0);
    if (got > 0 && audit::has_evtx_signature(std::string_view(head, static_cast<std::size_t>(got)))) {
        read_evtx_file(processor, *file, source, watermark, grown_from, evtx_threads, out);
        if (!still_as(file->fd(), *out.identity)) out.evtx_resume.reset();
        return out;
    }
    if (!(grown_from && read_grown(processor, *grown_from, *file, source, out))) {
        if (::lseek(file->fd(), 0, SEEK_SET) != 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
        out.read = processor.read_file(file->fd(), path, source, watermark);
    }
    // The resume point is the end of the last complete event read, whatever was appended during
    // the read (read next time); a file replaced meanwhile is another inode, or shorter.
    AuditEventProcessor::FileRead& read = out.read;
    if (read.well_formed && read.resume_offset && still_grown_from(file->fd(), *out.identity, *read.resume_offset)) {
        out.resume = audit::resume_point_at(file->fd(), *read.resume_offset, std::move(read.resume_prefix));
        // Only bytes that are never rewritten: those before the resume point.
        out.head = audit::head_print(file->fd(), out.resume->offset);
    }
    return out;
}

bool still_unchanged(const std::string& path, const audit::ReadMemory::Entry& kept) {
    try {
        audit::AuditFile file(path);
        if (!(file.identity() == kept.identity)) return false;
        if (kept.evtx_resume) return audit::evtx_resume_point_holds(file.fd(), *kept.evtx_resume);
        if (kept.resume) return audit::resume_tail_holds(file.fd(), *kept.resume);
        return true;
    } catch (const std::exception&) {
        return true;
    }
}

std::optional<audit::ReadMemory::Entry> kept_of(const FileOutcome& outcome, Instant watermark) {
    const AuditEventProcessor::FileRead& read = outcome.read;
    if (!outcome.identity || !read.well_formed || read.held_back > 0) return std::nullopt;
    audit::ReadMemory::Entry entry{*outcome.identity, watermark, true, read.new_events + read.skipped, {},
                                   outcome.resume, read.dialect_rank, outcome.evtx_resume, outcome.head, false};
    // The count line is written anew from `readable`; debug lines are never replayed.
    for (std::size_t i = 0; i + 1 < read.lines.size(); ++i)
        if (read.lines[i].level > log::DEBUG && !read.lines[i].once)
            entry.lines.emplace_back(read.lines[i].level, read.lines[i].message);
    // A file of many bad events is read again rather than kept as a long list of its lines.
    if (entry.lines.size() > kMaxKeptLines) return std::nullopt;
    return entry;
}

SourceFileProgress progress_of(const std::string& source, const std::string& path, const audit::ReadMemory::Entry& entry) {
    SourceFileProgress p;
    p.source = source;
    p.device = static_cast<std::uint64_t>(entry.identity.device);
    p.inode = static_cast<std::uint64_t>(entry.identity.inode);
    p.name = path;
    p.size = entry.identity.size;
    p.mtime_ns = entry.identity.mtime_ns;
    p.dialect = entry.dialect_rank;
    p.events = static_cast<std::int64_t>(entry.readable);
    if (entry.failed) p.failed_watermark = entry.watermark;
    if (entry.evtx_resume) {
        p.head_hash = entry.evtx_resume->first_hash;
        p.tail_hash = entry.evtx_resume->last_hash;
        p.last_record_id = entry.evtx_resume->last_record_id;
    } else {
        p.head_size = entry.head.size;
        p.head_hash = entry.head.hash;
        if (entry.resume) {
            p.resume_offset = entry.resume->offset;
            p.tail_begin = entry.resume->tail_begin;
            p.tail_hash = entry.resume->tail_hash;
        }
    }
    return p;
}

audit::ReadMemory::Entry entry_of(const SourceFileProgress& p) {
    audit::ReadMemory::Entry e;
    e.identity = audit::FileIdentity{static_cast<dev_t>(p.device), static_cast<ino_t>(p.inode), p.size, p.mtime_ns};
    e.was_read = true;
    e.readable = static_cast<std::size_t>(std::max<std::int64_t>(0, p.events));
    e.dialect_rank = p.dialect;
    if (p.failed_watermark) {
        // Read whole at the watermark of the cycle in which its read first failed.
        e.failed = true;
        e.was_read = false;
        e.watermark = *p.failed_watermark;
        return e;
    }
    if (p.last_record_id && p.tail_hash) {
        e.evtx_resume = audit::EvtxResumePoint{*p.last_record_id, p.head_hash, *p.tail_hash};
    } else {
        e.head = audit::HeadPrint{p.head_size, p.head_hash};
        if (p.resume_offset && p.tail_begin && p.tail_hash)
            e.resume = audit::ResumePoint{*p.resume_offset, std::string(), *p.tail_begin, *p.tail_hash};
    }
    return e;
}

}  // namespace qv::collector
