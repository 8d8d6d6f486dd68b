#include "file_reads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "quorvelmar/audit/evtx_reader.h"

namespace qv::collector {

namespace {

using audit::AuditEventProcessor;

std::string base_name(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr int kNoDialect = AuditEventProcessor::kNoDialect;
constexpr std::size_t kMaxKeptLines = 1000;

bool read_grown(const AuditEventProcessor& processor, const audit::ReadMemory::Entry& kept, const audit::AuditFile& file,
                const std::string& source, Instant watermark, FileOutcome& out) {
    const audit::FileIdentity& now = file.identity();
    if (!kept.resume || now.device != kept.identity.device || now.inode != kept.identity.inode ||
        now.size <= kept.identity.size || !audit::resume_point_holds(file.fd(), *kept.resume))
        return false;
    const std::string document = kept.resume->prefix + audit::read_range(file.fd(), kept.resume->offset, now.size);
    AuditEventProcessor::FileRead tail = processor.read_document(document, file.path(), source, watermark);
    // Not well-formed, or events of another kind than the file's: only a full read tells what it gives.
    if (!tail.well_formed ||
        (tail.dialect_rank != kNoDialect && kept.dialect_rank != kNoDialect && tail.dialect_rank != kept.dialect_rank))
        return false;
    // The lines of a full read: the earlier part's, then the new part's, then the count of both.
    std::vector<AuditEventProcessor::LogLine> lines;
    for (const auto& [level, message] : kept.lines) lines.push_back({level, message});
    for (std::size_t i = 0; i + 1 < tail.lines.size(); ++i) lines.push_back(std::move(tail.lines[i]));
    tail.skipped += kept.readable;
    if (tail.dialect_rank == kNoDialect) tail.dialect_rank = kept.dialect_rank;
    lines.push_back({log::INFO, fmt::format("📄 {}: {} new | {} skipped", base_name(file.path()), tail.new_events, tail.skipped)});
    tail.lines = std::move(lines);
    out.read = std::move(tail);
    out.resumed = true;
    return true;
}

}  // namespace

FileOutcome read_audit_file(const AuditEventProcessor& processor, const std::string& path, const std::string& source,
                            Instant watermark, const audit::ReadMemory::Entry* grown_from) {
    FileOutcome out;
    if (audit::is_evtx_file(path)) {
        out.evtx = true;
        return out;
    }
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
    if (!(grown_from && read_grown(processor, *grown_from, *file, source, watermark, out))) {
        if (::lseek(file->fd(), 0, SEEK_SET) != 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
        out.read = processor.read_file(file->fd(), path, source, watermark);
    }
    // A file that changed while it was read gets no resume point: it is read whole next time.
    struct stat st;
    if (out.read.well_formed && ::fstat(file->fd(), &st) == 0 && st.st_size == out.identity->size &&
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec == out.identity->mtime_ns)
        out.resume = audit::find_resume_point(file->fd(), out.identity->size);
    return out;
}

std::optional<audit::ReadMemory::Entry> kept_of(const FileOutcome& outcome, Instant watermark) {
    const AuditEventProcessor::FileRead& read = outcome.read;
    if (!outcome.identity || !read.well_formed || read.held_back > 0) return std::nullopt;
    audit::ReadMemory::Entry entry{*outcome.identity, watermark, true, read.new_events + read.skipped, {},
                                   outcome.resume, read.dialect_rank};
    // The count line is written anew from `readable`; debug lines are never replayed.
    for (std::size_t i = 0; i + 1 < read.lines.size(); ++i)
        if (read.lines[i].level > log::DEBUG) entry.lines.emplace_back(read.lines[i].level, read.lines[i].message);
    // A file of many bad events is read again rather than kept as a long list of its lines.
    if (entry.lines.size() > kMaxKeptLines) return std::nullopt;
    return entry;
}

}  // namespace qv::collector
