#include "audit_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace qv::collector {

namespace {

// True when the path exists (`st` is then its stat); false when it, or a directory on the way, is missing, when a part
// of the way is no directory, or when symbolic links loop. Any other failure is an error.
bool path_exists(const std::string& path, struct stat& st) {
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
    throw std::system_error(errno, std::generic_category(), "cannot examine " + path);
}

// A mount point's parent lies on another device or is the same file (the root). A symbolic link
// never is one; a path that cannot be examined counts as none.
bool is_mount_point(const std::string& path) {
    struct stat self, parent;
    if (::lstat(path.c_str(), &self) != 0 || S_ISLNK(self.st_mode)) return false;
    if (::lstat((path + "/..").c_str(), &parent) != 0) return false;
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

std::string join_path(const std::string& directory, const std::string& relative) {
    if (!directory.empty() && directory.back() == '/') return directory + relative;
    return directory + "/" + relative;
}

}  // namespace

audit::FileIdentity identity_of(const struct stat& st) {
    return audit::FileIdentity{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size),
                               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

AuditPath resolve_audit_path(const SourceSettings& source) {
    if (source.problem) throw std::runtime_error(*source.problem);
    AuditPath out;
    const bool use_dir = source.audit_file.empty() && !source.audit_dir.empty();
    const std::string& configured = use_dir ? source.audit_dir : source.audit_file;
    const char* key = use_dir ? "audit_dir" : "audit_file";
    out.directory = use_dir;
    if (configured.empty()) {
        out.problem = AuditPath::Problem{fmt::format("⚠️ Source {} missing 'audit_file' setting", source.name), std::nullopt, ""};
        return out;
    }

    std::string path = configured;
    if (configured.front() != '/') {
        const std::string& target = source.target;
        if (target.empty()) {
            std::string message =
                fmt::format("Relative {} '{}' for {} but no mount target provided", key, configured, source.name);
            out.problem = AuditPath::Problem{"⚠️ " + message, message, "Configure mount.target or provide absolute path"};
            return out;
        }
        struct stat st;
        if (!path_exists(target, st)) {
            std::string message = "Mount target does not exist: " + target;
            out.problem = AuditPath::Problem{"⚠️ " + message, message, "Collector cannot access audit logs"};
            return out;
        }
        if (!is_mount_point(target))
            out.warnings.push_back(fmt::format("⚠️ Mount target {} is reachable but not reported as a mounted filesystem", target));
        path = join_path(target, configured);
    }

    struct stat st;
    if (!path_exists(path, st)) {
        std::string message = "Audit file not found: " + path;
        out.problem = AuditPath::Problem{"⚠️  " + message, message, "Expected path: " + path};
        return out;
    }
    if (!use_dir && S_ISREG(st.st_mode)) out.identity = identity_of(st);
    out.path = std::move(path);
    return out;
}

}  // namespace qv::collector
