/*
 * Opens audit files, lists those of a directory and remembers what was read from each. A
 * FileIdentity of device, inode, size and modification time ties these together: opening and
 * listing both produce one, and ReadMemory compares it to tell whether a file changed. ReadMemory
 * keeps its entries by source and then by path, and its methods take no lock.
 */
#include "quorvelmar/audit/source_files.h"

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

// The time is widened to 64 bits before the multiplication: 5 s and 20 ns become 5,000,000,020.
FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

AuditFile::AuditFile(const std::string& path) : path_(path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file check
    // below then refuses it. O_CLOEXEC keeps the descriptor out of programs started later.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    struct stat st;
    // Examines the descriptor and not the path, so the identity is that of the opened file even if
    // the path is replaced meanwhile.
    if (::fstat(fd_, &st) != 0) {
        // close() may overwrite errno, so it is saved first. The destructor does not run when a
        // constructor throws, hence the close by hand.
        int e = errno;
        ::close(fd_);
        throw std::system_error(e, std::generic_category(), "cannot examine " + path);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw std::runtime_error(path + " is not a regular file");
    }
    identity_ = identity_of(st);
}

AuditFile::~AuditFile() {
    if (fd_ >= 0) ::close(fd_);
}

AuditFile::AuditFile(AuditFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), identity_(other.identity_) {
    // Without the -1 both objects would close the same descriptor.
    other.fd_ = -1;
}

AuditFile open_audit_file(const std::string& path) { return AuditFile(path); }

std::vector<ListedFile> list_source_files(const std::string& directory, const std::string& pattern) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
    if (!dir) throw std::system_error(errno, std::generic_category(), "cannot read directory " + directory);
    const std::string prefix = directory.empty() || directory.back() == '/' ? directory : directory + "/";
    std::vector<ListedFile> out;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // With no flags "*" also matches a leading dot, so "*.xml" takes ".a.xml" too.
        if (::fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
        const std::string path = prefix + name;
        struct stat st;
        // Gone since the listing, a dangling link, or not a regular file: not a file of the source.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back({path, identity_of(st)});
    }
    // Oldest first; the path settles equal times, so the order does not depend on readdir.
    std::sort(out.begin(), out.end(), [](const ListedFile& a, const ListedFile& b) {
        if (a.identity.mtime_ns != b.identity.mtime_ns) return a.identity.mtime_ns < b.identity.mtime_ns;
        return a.path < b.path;
    });
    return out;
}

}  // namespace qv::audit

namespace qv::audit {

// An entry counts only if the identity is equal and the given watermark is not behind the stored
// one: stored at 100, it is returned for 120 but not for 90. The pointer leads into the map and
// dies when the entry is erased.
const ReadMemory::Entry* ReadMemory::unchanged(const std::string& source, const std::string& path,
                                               const FileIdentity& identity, Instant watermark) const {
    auto s = sources_.find(source);
    if (s == sources_.end()) return nullptr;
    auto f = s->second.find(path);
    if (f == s->second.end()) return nullptr;
    const Entry& e = f->second;
    if (!(e.identity == identity) || watermark < e.watermark) return nullptr;
    return &e;
}

bool ReadMemory::knows(const std::string& source, const std::string& path) const {
    auto s = sources_.find(source);
    return s != sources_.end() && s->second.count(path) > 0;
}

void ReadMemory::remember(const std::string& source, const std::string& path, Entry entry) {
    sources_[source][path] = std::move(entry);
}

void ReadMemory::forget(const std::string& source, const std::string& path) {
    auto s = sources_.find(source);
    if (s != sources_.end()) s->second.erase(path);
}

// An empty list drops every entry of the source. erase() returns the next iterator, as the erased
// one must not be advanced.
void ReadMemory::keep_only(const std::string& source, const std::vector<std::string>& present) {
    auto s = sources_.find(source);
    if (s == sources_.end()) return;
    for (auto it = s->second.begin(); it != s->second.end();) {
        if (std::find(present.begin(), present.end(), it->first) == present.end()) it = s->second.erase(it);
        else ++it;
    }
}

// Drops a source with all its paths when its name is not listed.
void ReadMemory::keep_sources(const std::vector<std::string>& names) {
    for (auto it = sources_.begin(); it != sources_.end();) {
        if (std::find(names.begin(), names.end(), it->first) == names.end()) it = sources_.erase(it);
        else ++it;
    }
}

}  // namespace qv::audit
