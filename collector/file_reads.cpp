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
// `parted`: parts were handed out, the first with the earlier part's lines.
void join_full_read(const audit::ReadMemory::Entry& kept, const std::string& path, AuditEventProcessor::FileRead& tail,
                    bool parted = false) {
    std::vector<AuditEventProcessor::LogLine> lines;
    if (!parted)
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

// A grown file's new part gave events of another kind than the file's: it is read whole.
struct KindChanged : std::runtime_error {
    KindChanged() : std::runtime_error("events of another kind than the file's") {}
};

// Hands the processor's parts of one read on as ReadChunks, each with what may be kept of the
// file once it is stored.
class Parts {
public:
    Parts(const audit::AuditFile& file, Instant watermark, const audit::ReadMemory::Entry* before, std::size_t events,
          const ChunkHandler* on_chunk, FileOutcome& out)
        : file_(file), watermark_(watermark), before_(before), on_chunk_(on_chunk), out_(out) {
        sink_.events = on_chunk ? events : 0;
        sink_.emit = [this](AuditEventProcessor::FileRead& part, std::optional<std::int64_t> end,
                            std::optional<std::uint64_t> record) { emit(part, end, record); };
    }
    // Null when no parts are to be handed out.
    const AuditEventProcessor::ChunkSink* sink() const { return sink_.events > 0 ? &sink_ : nullptr; }

private:
    void emit(AuditEventProcessor::FileRead& part, std::optional<std::int64_t> end, std::optional<std::uint64_t> record) {
        if (before_ && before_->dialect_rank != kNoDialect && part.dialect_rank != before_->dialect_rank) throw KindChanged();
        if (out_.parts == 0 && before_) {
            std::vector<AuditEventProcessor::LogLine> lines;
            for (const auto& [level, message] : before_->lines) lines.push_back({level, message});
            for (auto& line : part.lines) lines.push_back(std::move(line));
            part.lines = std::move(lines);
        }
        for (const auto& line : part.lines)
            if (line.level > log::DEBUG && !line.once) out_.part_lines.emplace_back(line.level, line.message);
        ReadChunk chunk;
        if (part.held_back == 0) chunk.kept = kept_after(part, end, record);
        chunk.read = std::move(part);
        ++out_.parts;
        (*on_chunk_)(std::move(chunk));
    }

    std::optional<audit::ReadMemory::Entry> kept_after(const AuditEventProcessor::FileRead& part,
                                                       std::optional<std::int64_t> end,
                                                       std::optional<std::uint64_t> record) const {
        const int fd = file_.fd();
        audit::ReadMemory::Entry e;
        e.identity = file_.identity();
        e.watermark = watermark_;
        e.readable = part.new_events + part.skipped + (before_ ? before_->readable : 0);
        e.dialect_rank = part.dialect_rank;
        if (out_.part_lines.size() <= kMaxKeptLines) e.lines = out_.part_lines;
        if (end && *end > 0 && audit::read_range(fd, *end - 1, *end) == ">") {
            // The size read up to: the rest of the file makes it grown.
            e.identity.size = *end;
            e.resume = audit::resume_point_at(fd, *end, std::string());
            e.head = audit::head_print(fd, *end);
            return e;
        }
        if (record) {
            std::optional<audit::EvtxResumePoint> point = audit::find_evtx_resume_point(fd, *record);
            if (!point) return std::nullopt;
            // Changed and not shrunk: grown.
            e.identity.size = 0;
            e.identity.mtime_ns = -1;
            e.evtx_resume = point;
            return e;
        }
        return std::nullopt;
    }

    const audit::AuditFile& file_;
    Instant watermark_;
    const audit::ReadMemory::Entry* before_;
    const ChunkHandler* on_chunk_;
    FileOutcome& out_;
    AuditEventProcessor::ChunkSink sink_;
};

bool read_grown(const AuditEventProcessor& processor, const audit::ReadMemory::Entry& kept, const audit::AuditFile& file,
                const std::string& source, std::size_t chunk_events, const ChunkHandler* on_chunk, FileOutcome& out) {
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
    Parts parts(file, kept.watermark, &kept, chunk_events, on_chunk, out);
    AuditEventProcessor::FileRead tail =
        processor.read_file_from(file.fd(), resume.offset, resume.prefix, file.path(), source, std::nullopt, parts.sink());
    // Not readable, or events of another kind than the file's: only a full read tells what it gives.
    if (!tail.well_formed ||
        (tail.dialect_rank != kNoDialect && kept.dialect_rank != kNoDialect && tail.dialect_rank != kept.dialect_rank))
        return false;
    if (tail.dialect_rank == kNoDialect) tail.dialect_rank = kept.dialect_rank;
    join_full_read(kept, file.path(), tail, out.parts > 0);
    out.read = std::move(tail);
    out.resumed = true;
    return true;
}

// An EVTX file read on after the last record of a clean earlier read: the lines of a full read
// are the earlier part's, the new records', then the count of both. False: read it whole.
bool read_grown_evtx(const AuditEventProcessor& processor, const audit::ReadMemory::Entry& kept,
                     const audit::AuditFile& file, const std::string& open_path, const std::string& source,
                     int threads, std::size_t chunk_events, const ChunkHandler* on_chunk, FileOutcome& out) {
    if (!kept.evtx_resume || !audit::evtx_resume_point_holds(file.fd(), *kept.evtx_resume)) return false;
    Parts parts(file, kept.watermark, &kept, chunk_events, on_chunk, out);
    AuditEventProcessor::EvtxRead tail = processor.read_evtx(open_path, file.path(), source, std::nullopt,
                                                             kept.evtx_resume->last_record_id, threads, parts.sink());
    // Parts handed out are stored: what follows them is this read's, clean or not.
    if (!tail.clean && out.parts == 0) return false;
    join_full_read(kept, file.path(), tail.read, out.parts > 0);
    out.read = std::move(tail.read);
    out.resumed = true;
    if (tail.last_record_id) out.evtx_resume = audit::find_evtx_resume_point(file.fd(), *tail.last_record_id);
    return true;
}

void read_evtx_file(const AuditEventProcessor& processor, const audit::AuditFile& file, const std::string& source,
                    Instant watermark, const audit::ReadMemory::Entry* grown_from, int threads, std::size_t chunk_events,
                    const ChunkHandler* on_chunk, FileOutcome& out) {
    // libevtx opens by path: this one is the descriptor already examined, whatever the name now names.
    const std::string open_path = "/proc/self/fd/" + std::to_string(file.fd());
    if (grown_from &&
        read_grown_evtx(processor, *grown_from, file, open_path, source, threads, chunk_events, on_chunk, out))
        return;
    Parts parts(file, watermark, nullptr, chunk_events, on_chunk, out);
    AuditEventProcessor::EvtxRead whole =
        processor.read_evtx(open_path, file.path(), source, watermark, std::nullopt, threads, parts.sink());
    out.read = std::move(whole.read);
    out.resumed = false;
    // A damaged file is read whole each time it changes: its lines cannot be split at a record.
    if (whole.clean && whole.last_record_id)
        out.evtx_resume = audit::find_evtx_resume_point(file.fd(), *whole.last_record_id);
}

}  // namespace

FileOutcome read_audit_file(const AuditEventProcessor& processor, const std::string& path, const std::string& source,
                            Instant watermark, const audit::ReadMemory::Entry* grown_from, int evtx_threads,
                            std::size_t chunk_events, const ChunkHandler* on_chunk) {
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
    if (audit::has_evtx_signature(file->fd())) {
        read_evtx_file(processor, *file, source, watermark, grown_from, evtx_threads, chunk_events, on_chunk, out);
        if (!still_as(file->fd(), *out.identity)) out.evtx_resume.reset();
        return out;
    }
    if (!(grown_from && read_grown(processor, *grown_from, *file, source, chunk_events, on_chunk, out))) {
        if (::lseek(file->fd(), 0, SEEK_SET) != 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
        // Parts only of a document whose start is known: a read that could still be refused as a
        // whole hands nothing out.
        const bool parted = on_chunk && audit::document_prefix(file->fd(), file->identity().size).has_value();
        Parts parts(*file, watermark, nullptr, parted ? chunk_events : 0, parted ? on_chunk : nullptr, out);
        out.read = processor.read_file(file->fd(), path, source, watermark, parts.sink());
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
    entry.lines = outcome.part_lines;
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
