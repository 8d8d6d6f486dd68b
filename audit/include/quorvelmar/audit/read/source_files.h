#pragma once
// The files of an audit source: opening one safely, listing a directory's files in the order they
// are to be read, and remembering what a read of a file found, so that a file that cannot hold new
// events is not read again.
//
// Outside input: the paths are configured, the names in a directory and the files are the filer's.
// A file is opened without blocking and must be a regular file, checked on the open descriptor: a
// FIFO, socket or device never blocks or feeds the reader.

#include <sys/types.h>

#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorvelmar/value.h"

namespace qv::audit {

// What identifies a file's content without reading it: device, inode, size, modification time.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// An open audit file (RAII). Throws std::system_error when it cannot be opened or examined, and
// std::runtime_error "<path> is not a regular file" for a FIFO, socket, device or directory.
class AuditFile {
public:
    explicit AuditFile(const std::string& path);
    ~AuditFile();
    AuditFile(AuditFile&& other) noexcept;
    AuditFile(const AuditFile&) = delete;
    AuditFile& operator=(const AuditFile&) = delete;
    AuditFile& operator=(AuditFile&&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    const FileIdentity& identity() const { return identity_; }

private:
    std::string path_;
    int fd_ = -1;
    FileIdentity identity_;
};

AuditFile open_audit_file(const std::string& path);

// Where a grown file's read can begin: just after the last complete event of an earlier read, in
// the namespace context of the document's start. Valid while the bytes before `offset` are those
// that were read: checked by the document's start (kept whole) and a fingerprint of the bytes just
// before `offset`.
struct ResumePoint {
    std::int64_t offset = 0;    // just after the last event's end tag
    std::string prefix;         // the document from its first byte to the end of the root's start tag
    std::int64_t tail_begin = 0;
    std::uint64_t tail_hash = 0;  // of the bytes [tail_begin, offset)
};

// The resume point of the document in the first `size` bytes at `fd` (read with pread): nullopt
// when the document's end is not an event end tag followed by the root's end tag, or its start
// tag is not found in the first 64 KiB.
std::optional<ResumePoint> find_resume_point(int fd, std::int64_t size);
// The resume point at `offset` (just after an event's end tag, as a read found it) behind
// `prefix`: the fingerprint of the bytes before it taken now.
ResumePoint resume_point_at(int fd, std::int64_t offset, std::string prefix);
// True when the bytes before the point still match its fingerprint (the prefix is not checked).
bool resume_tail_holds(int fd, const ResumePoint& point);
// True when the bytes at `fd` still match the point's prefix and fingerprint.
bool resume_point_holds(int fd, const ResumePoint& point);
// The bytes [from, to) at `fd`.
std::string read_range(int fd, std::int64_t from, std::int64_t to);

// Where a grown EVTX file's read can begin: after record `last_record_id`. Valid while the file's
// first record and that record are the bytes that were read (EVTX files grow by records added to
// the last chunk or by new chunks; what was written is not rewritten). Checked by fingerprints of
// those two records, found through the chunk headers, so a check costs a few reads, not the file.
struct EvtxResumePoint {
    std::uint64_t last_record_id = 0;
    std::uint64_t first_hash = 0;  // of the first record of the first chunk
    std::uint64_t last_hash = 0;   // of the record `last_record_id`
};

// The resume point after record `last_record_id` of the EVTX file at `fd`; nullopt when either
// record cannot be found by its chunk's header and record headers.
std::optional<EvtxResumePoint> find_evtx_resume_point(int fd, std::uint64_t last_record_id);
// True when both records are still those of the point.
bool evtx_resume_point_holds(int fd, const EvtxResumePoint& point);

struct ListedFile {
    std::string path;
    FileIdentity identity;
};

// The regular files of `directory` whose names match the shell wildcard `pattern` (fnmatch, no
// special meaning of a leading dot), symbolic links followed, sub-directories and other kinds left
// out; oldest modification first, the name breaking ties. The paths of matching FIFOs, sockets and
// devices, which are not audit files but must not pass unseen, go to `not_regular` (by name) when
// given. Throws std::system_error when the directory cannot be read.
std::vector<ListedFile> list_source_files(const std::string& directory, const std::string& pattern,
                                          std::vector<std::string>* not_regular = nullptr);

}  // namespace qv::audit

namespace qv::audit {

// A fingerprint of a file's first bytes (at most kHeadBytes), which tells a file from another
// that reuses its inode: the first event's time and handle are in them.
struct HeadPrint {
    std::int32_t size = 0;   // 0: none (an EVTX file is told by its first record instead)
    std::uint64_t hash = 0;
    bool operator==(const HeadPrint&) const = default;
};
inline constexpr std::int64_t kHeadBytes = 4096;
// Of the first min(size, kHeadBytes) bytes at `fd`.
HeadPrint head_print(int fd, std::int64_t size);
// True when the first `print.size` bytes at `fd` are still those.
bool head_print_holds(int fd, const HeadPrint& print);
// The bytes of the document at `fd` from its first byte to the end of its root's start tag, as a
// resume point keeps them; nullopt when not found in its first 64 KiB, or when the root is itself
// an event.
std::optional<std::string> document_prefix(int fd, std::int64_t size);

// What the collector keeps of the reads of a source's files, so that a file that cannot hold a
// new event is not read again and a grown one is read from where the last read ended. Files are
// known by device and inode, so a renamed file (a rotation) keeps its progress. Small per file:
// no records, only the lines that a read writes apart from its debug lines and its count line.
class ReadMemory {
public:
    struct Entry {
        FileIdentity identity;
        Instant watermark;       // the watermark the file is (or was) read at whole
        bool was_read = true;    // false: passed over unread as older than the watermark
        std::size_t readable = 0;  // events of the file read so far (new or not), once stored
        std::vector<std::pair<int, std::string>> lines;  // the read's lines other than debug and count
        std::optional<ResumePoint> resume;  // where a read of the grown file may begin
        int dialect_rank = 4;  // the kind of events chosen for the file (EventDialect), 4: none yet
        std::optional<EvtxResumePoint> evtx_resume;  // an EVTX file: the record to read on after
        HeadPrint head;        // of the file as read
        // A read of the file failed before any of it was stored: it is read whole at `watermark`
        // (the source's when the file was first seen), whatever newer files did meanwhile.
        bool failed = false;
    };

    // The entry of the file when it is as it was (and, for a file passed over unread, the
    // watermark has not gone down since); null otherwise.
    const Entry* unchanged(const std::string& source, const FileIdentity& identity, Instant watermark) const;
    // The entry of the file when it has grown since a read that can be resumed; null otherwise.
    // An EVTX file counts as grown when it changed without shrinking: records are added into its
    // last chunk in place.
    const Entry* grown(const std::string& source, const FileIdentity& identity) const;
    // Any entry of the file (same device and inode), whatever its state; null when none.
    const Entry* find(const std::string& source, const FileIdentity& identity) const;
    void remember(const std::string& source, Entry entry);
    void forget(const std::string& source, const FileIdentity& identity);
    // Forgets the source's files that are not in `present` (gone).
    void keep_only(const std::string& source, const std::vector<FileIdentity>& present);
    // The files of the source that have an entry.
    std::vector<FileIdentity> files(const std::string& source) const;
    // Forgets every source not named in `sources`.
    void keep_sources(const std::vector<std::string>& sources);

private:
    struct Key {
        dev_t device;
        ino_t inode;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const { return std::hash<std::uint64_t>()(k.inode * 31 + k.device); }
    };
    std::unordered_map<std::string, std::unordered_map<Key, Entry, KeyHash>> sources_;
};

}  // namespace qv::audit
