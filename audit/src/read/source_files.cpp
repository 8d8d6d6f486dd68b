/*
 * Opens and lists the files of an audit source and works out whether a file read before can be
 * read on from where it stopped. For an XML document that spot lies just behind its last event,
 * kept with the document's prefix and a hash of the bytes before it; for an EVTX file it is a
 * record identifier with the hashes of two records. The finders take such a point from an open
 * descriptor, and the matching checks later read the same bytes again and compare. ReadMemory
 * holds, per source, what is known of each file by device and inode, so a renamed file is still
 * recognised.
 */
#include "quorvelmar/audit/read/source_files.h"

#include "quorvelmar/audit/read/audit_xml.h"

#include "little_endian.h"
#include "read_at.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace qv::audit {

namespace {

// The modification time becomes one count of nanoseconds, so that two writes within the same
// second still give different identities where the file system records fractions.
FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

AuditFile::AuditFile(const std::string& path) : path_(path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; such a path is then
    // turned away by the regular file check below.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        // errno is saved before the close, which may overwrite it. The close is explicit here and
        // below because a constructor that throws never runs its destructor.
        int e = errno;
        ::close(fd_);
        throw std::system_error(e, std::generic_category(), "cannot examine " + path);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw std::runtime_error(path + " is not a regular file");
    }
    // Taken from the descriptor and not from the path, so the identity belongs to the opened file
    // even if the path is replaced meanwhile.
    identity_ = identity_of(st);
}

AuditFile::~AuditFile() {
    if (fd_ >= 0) ::close(fd_);
}

AuditFile::AuditFile(AuditFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), identity_(other.identity_) {
    // The descriptor has one owner: -1 keeps the destructor of the moved-from object from closing
    // it.
    other.fd_ = -1;
}

AuditFile open_audit_file(const std::string& path) { return AuditFile(path); }

namespace {

constexpr std::int64_t kEdge = 64 * 1024;     // bytes examined at either end of a document
constexpr std::int64_t kFingerprint = 4096;   // bytes before the resume point that must be unchanged

std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t h = 14695981039346656037ULL;
    // Bytes are taken as unsigned: a negative char would be sign-extended and flip the upper bits
    // of the hash too.
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::size_t read_at(int fd, char* buf, std::size_t size, std::int64_t offset, const char* what) {
    std::size_t got = 0;
    while (got < size) {
        // A short read continues behind the bytes already received: with offset 4096 and 1000
        // bytes got, the next read starts at 5096.
        const auto at = static_cast<off_t>(offset + static_cast<std::int64_t>(got));
        const ssize_t n = ::pread(fd, buf + got, size - got, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), what);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Reads [from, to) and returns fewer bytes when the file ends first, so callers compare sizes to
// notice a truncated file. A range that is empty or reversed gives an empty string; a failed read
// throws std::system_error.
std::string read_range(int fd, std::int64_t from, std::int64_t to) {
    std::string out(static_cast<std::size_t>(std::max<std::int64_t>(0, to - from)), '\0');
    out.resize(read_at(fd, out.data(), out.size(), from, "cannot read audit file"));
    return out;
}

// Finds the end of the last event by looking only at the two edges of the document, whatever its
// size. It gives nullopt unless the file ends in the last event's end tag, then the root's end
// tag, with nothing but white space around them. In files of up to 64 KiB head and tail are the
// same bytes.
std::optional<ResumePoint> find_resume_point(int fd, std::int64_t size) {
    const std::string head = read_range(fd, 0, std::min(size, kEdge));
    std::string root;
    const std::size_t prefix_end = audit::document_start_end(head, &root);
    // The start of the root must lie wholly within the first 64 KiB; otherwise there is no prefix
    // to resume with.
    if (prefix_end == std::string::npos || root.empty()) return std::nullopt;

    const std::int64_t tail_from = std::max<std::int64_t>(0, size - kEdge);
    const std::string tail = read_range(fd, tail_from, size);
    // What follows the last event: white space, the root's end tag, white space.
    std::size_t end = tail.size();
    while (end > 0 && is_space(tail[end - 1])) --end;
    // Only the exact form without white space inside the tag matches; any other spelling means no
    // resume point.
    const std::string close = "</" + root + ">";
    if (end < close.size() || tail.compare(end - close.size(), close.size(), close) != 0) return std::nullopt;
    end -= close.size();
    while (end > 0 && is_space(tail[end - 1])) --end;
    static constexpr std::string_view kEventEnd = "</Event>";
    if (end < kEventEnd.size() || std::string_view(tail).substr(end - kEventEnd.size(), kEventEnd.size()) != kEventEnd)
        return std::nullopt;

    ResumePoint point;
    // Turns the position in the tail into one in the file: for a size of 100000 the tail starts at
    // 34464, so an end of 65000 in it is offset 99464.
    point.offset = tail_from + static_cast<std::int64_t>(end);
    // An end tag found inside the prefix is no event behind the root's start.
    if (point.offset <= static_cast<std::int64_t>(prefix_end)) return std::nullopt;
    point.prefix = head.substr(0, prefix_end);
    // The fingerprint never reaches into the prefix, which is compared by itself. With a prefix of
    // 300 bytes, offset 10000 gives a start of 5904, and offset 2000 gives 300.
    point.tail_begin = std::max<std::int64_t>(static_cast<std::int64_t>(prefix_end), point.offset - kFingerprint);
    point.tail_hash = fnv1a(read_range(fd, point.tail_begin, point.offset));
    return point;
}

// Builds the point for an offset the caller already knows, without looking for end tags; the
// offset must lie directly behind a complete event for reading to go on there.
ResumePoint resume_point_at(int fd, std::int64_t offset, std::string prefix) {
    ResumePoint point;
    point.offset = offset;
    // The prefix's size is needed here, so the prefix is moved into the point only afterwards.
    point.tail_begin = std::max<std::int64_t>(static_cast<std::int64_t>(prefix.size()), offset - kFingerprint);
    point.tail_hash = fnv1a(read_range(fd, point.tail_begin, point.offset));
    point.prefix = std::move(prefix);
    return point;
}

// Checks only the bytes before the offset, not the prefix. The size is compared as well, since a
// file now shorter than the offset yields fewer bytes.
bool resume_tail_holds(int fd, const ResumePoint& point) {
    const std::string before = read_range(fd, point.tail_begin, point.offset);
    return static_cast<std::int64_t>(before.size()) == point.offset - point.tail_begin && fnv1a(before) == point.tail_hash;
}

// Compares the prefix byte for byte and the tail by its hash. Bytes between the two are not read,
// so the cost stays small for large files.
bool resume_point_holds(int fd, const ResumePoint& point) {
    if (read_range(fd, 0, static_cast<std::int64_t>(point.prefix.size())) != point.prefix) return false;
    const std::string before = read_range(fd, point.tail_begin, point.offset);
    return static_cast<std::int64_t>(before.size()) == point.offset - point.tail_begin && fnv1a(before) == point.tail_hash;
}

namespace {

constexpr auto kEvtxFileHeader = static_cast<std::int64_t>(kEvtxFileHeaderSize);
constexpr auto kEvtxChunk = static_cast<std::int64_t>(kEvtxChunkSize);
constexpr auto kEvtxChunkHeader = static_cast<std::int64_t>(kEvtxChunkHeaderSize);

// The fingerprint of record `id` (the first when nullopt) in `chunk`, walked by its record headers.
std::optional<std::uint64_t> record_hash_in_chunk(const std::string& chunk, std::optional<std::uint64_t> id) {
    // The loop needs a whole record header within the chunk, which may be shorter than 64 KiB at
    // the end of the file.
    for (std::size_t p = kEvtxChunkHeaderSize; p + kEvtxRecordHeaderSize <= chunk.size();) {
        if (le32(chunk.data() + p) != kEvtxRecordSignature) return std::nullopt;
        const std::uint64_t size = le32(chunk.data() + p + 4);
        // A size below 28 cannot hold the header and the trailing copy of the size, and a size of
        // 0 would keep the walk in place forever.
        if (size < kEvtxRecordHeaderSize + 4 || size > chunk.size() - p) return std::nullopt;
        if (!id || le64(chunk.data() + p + 8) == *id) return fnv1a(std::string_view(chunk).substr(p, size));
        p += size;
    }
    return std::nullopt;
}

// The fingerprints of the first record and of record `id`: the last chunk whose header says it
// begins at or before `id` is the one that holds it.
std::optional<std::pair<std::uint64_t, std::uint64_t>> evtx_fingerprints(int fd, std::uint64_t id) {
    // Both hashes must be found, or the result is nullopt. The first record shows whether the file
    // still begins as it did, the other whether the last record read is still in place.
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::nullopt;
    std::optional<std::int64_t> holder;
    for (std::int64_t base = kEvtxFileHeader; base + kEvtxChunkHeader <= st.st_size; base += kEvtxChunk) {
        const std::string head = read_range(fd, base, base + 40);
        if (head.size() < 40 || head.compare(0, kEvtxChunkSignature.size(), kEvtxChunkSignature) != 0) break;
        // The walk relies on first identifiers that increase from chunk to chunk. With chunks that
        // begin at 1, 101 and 201, identifier 150 stops at the third and leaves the second, at
        // offset 69632, as the holder.
        if (le64(head.data() + 24) > id) break;
        holder = base;
    }
    if (!holder) return std::nullopt;
    const std::string first_chunk = read_range(fd, kEvtxFileHeader, kEvtxFileHeader + kEvtxChunk);
    const std::optional<std::uint64_t> first = record_hash_in_chunk(first_chunk, std::nullopt);
    // Small files have one chunk: it is read once.
    const std::optional<std::uint64_t> last =
        *holder == kEvtxFileHeader ? record_hash_in_chunk(first_chunk, id)
                                   : record_hash_in_chunk(read_range(fd, *holder, *holder + kEvtxChunk), id);
    if (!first || !last) return std::nullopt;
    return std::pair{*first, *last};
}

}  // namespace

std::optional<EvtxResumePoint> find_evtx_resume_point(int fd, std::uint64_t last_record_id) {
    const auto hashes = evtx_fingerprints(fd, last_record_id);
    if (!hashes) return std::nullopt;
    return EvtxResumePoint{last_record_id, hashes->first, hashes->second};
}

// Walks the chunks afresh for the same identifier. Records appended later do not matter, as only
// the two hashed records are compared.
bool evtx_resume_point_holds(int fd, const EvtxResumePoint& point) {
    const auto hashes = evtx_fingerprints(fd, point.last_record_id);
    return hashes && hashes->first == point.first_hash && hashes->second == point.last_hash;
}

// Gives the matching regular files, oldest first. Other matches that are not directories go to
// `not_regular` when the caller passes it, sorted by path. Throws std::system_error when the
// directory cannot be opened.
std::vector<ListedFile> list_source_files(const std::string& directory, const std::string& pattern,
                                          std::vector<std::string>* not_regular) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
    if (!dir) throw std::system_error(errno, std::generic_category(), "cannot read directory " + directory);
    const std::string prefix = directory.empty() || directory.back() == '/' ? directory : directory + "/";
    std::vector<ListedFile> out;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // With no flags set, a leading dot is nothing special: the pattern "*" also matches hidden
        // files.
        if (::fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
        const std::string path = prefix + name;
        struct stat st;
        // Gone since the listing, a dangling link, or a directory: not a file of the source.
        if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (!S_ISREG(st.st_mode)) {
            if (not_regular != nullptr) not_regular->push_back(path);
            continue;
        }
        out.push_back({path, identity_of(st)});
    }
    if (not_regular != nullptr) std::sort(not_regular->begin(), not_regular->end());
    std::sort(out.begin(), out.end(), [](const ListedFile& a, const ListedFile& b) {
        // Paths break ties between equal times, so the order does not depend on how the directory
        // lists its entries.
        if (a.identity.mtime_ns != b.identity.mtime_ns) return a.identity.mtime_ns < b.identity.mtime_ns;
        return a.path < b.path;
    });
    return out;
}

}  // namespace qv::audit

namespace qv::audit {

// The size actually read is kept with the hash, so that a file which was short then can be
// compared over just those bytes after it has grown.
HeadPrint head_print(int fd, std::int64_t size) {
    const std::string head = read_range(fd, 0, std::min(size, kHeadBytes));
    return HeadPrint{static_cast<std::int32_t>(head.size()), fnv1a(head)};
}

bool head_print_holds(int fd, const HeadPrint& print) {
    // The print of an empty file has no bytes to compare and fits whatever has been written since.
    if (print.size == 0) return true;
    const std::string head = read_range(fd, 0, print.size);
    return static_cast<std::int32_t>(head.size()) == print.size && fnv1a(head) == print.hash;
}

std::optional<std::string> document_prefix(int fd, std::int64_t size) {
    const std::string head = read_range(fd, 0, std::min(size, kEdge));
    std::string root;
    const std::size_t end = audit::document_start_end(head, &root);
    // A root named "Event" is itself an event and not a container around events, so there is no
    // prefix to put before later ones.
    if (end == std::string::npos || root.empty() || root == "Event") return std::nullopt;
    return head.substr(0, end);
}

// The pointer leads into the stored entry: forget, keep_only and keep_sources may erase it, and
// remember overwrites it for the same file.
const ReadMemory::Entry* ReadMemory::find(const std::string& source, const FileIdentity& identity) const {
    auto s = sources_.find(source);
    if (s == sources_.end()) return nullptr;
    auto f = s->second.find(Key{identity.device, identity.inode});
    return f == s->second.end() ? nullptr : &f->second;
}

// Returns the entry only if the file can be skipped: same identity and no failure last time.
const ReadMemory::Entry* ReadMemory::unchanged(const std::string& source, const FileIdentity& identity,
                                               Instant watermark) const {
    const Entry* e = find(source, identity);
    if (e == nullptr || e->failed || !(e->identity == identity)) return nullptr;
    // An entry that was not read counts only for watermarks at or after its own; with an earlier
    // watermark the file has to be looked at again.
    if (!e->was_read && watermark < e->watermark) return nullptr;
    return e;
}

const ReadMemory::Entry* ReadMemory::grown(const std::string& source, const FileIdentity& identity) const {
    const Entry* e = find(source, identity);
    if (e == nullptr || e->failed || !e->was_read || !(e->resume || e->evtx_resume)) return nullptr;
    // EVTX files are written in place within their chunks, so an equal size with another
    // modification time can still mean new records. A document must have become larger. A file
    // that shrank is never taken as grown.
    if (e->evtx_resume ? identity.size < e->identity.size || identity == e->identity : identity.size <= e->identity.size)
        return nullptr;
    return e;
}

void ReadMemory::remember(const std::string& source, Entry entry) {
    // The key is copied out first, because the entry is moved from in the next statement.
    const Key key{entry.identity.device, entry.identity.inode};
    sources_[source].insert_or_assign(key, std::move(entry));
}

void ReadMemory::forget(const std::string& source, const FileIdentity& identity) {
    auto s = sources_.find(source);
    if (s != sources_.end()) s->second.erase(Key{identity.device, identity.inode});
}

// Drops entries of files no longer present, so that a later file which reuses the inode does not
// meet old state.
void ReadMemory::keep_only(const std::string& source, const std::vector<FileIdentity>& present) {
    auto s = sources_.find(source);
    if (s == sources_.end()) return;
    std::unordered_map<Key, bool, KeyHash> seen;
    for (const FileIdentity& f : present) seen.emplace(Key{f.device, f.inode}, true);
    for (auto it = s->second.begin(); it != s->second.end();) {
        // erase returns the next iterator; advancing an erased one would be undefined.
        if (!seen.contains(it->first)) it = s->second.erase(it);
        else ++it;
    }
}

std::vector<FileIdentity> ReadMemory::files(const std::string& source) const {
    std::vector<FileIdentity> out;
    auto s = sources_.find(source);
    if (s == sources_.end()) return out;
    out.reserve(s->second.size());
    for (const auto& [key, entry] : s->second) out.push_back(entry.identity);
    return out;
}

void ReadMemory::keep_sources(const std::vector<std::string>& names) {
    for (auto it = sources_.begin(); it != sources_.end();) {
        if (std::find(names.begin(), names.end(), it->first) == names.end()) it = sources_.erase(it);
        else ++it;
    }
}

}  // namespace qv::audit
