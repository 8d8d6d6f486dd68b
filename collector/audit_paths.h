#pragma once
// Where a source's audit files are: its `audit_file` (or `audit_dir`) made absolute against the
// mount target, with the checks that tell an operator why nothing is read. Pure apart from the
// file system: the caller writes the lines and sends the alerts.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvelmar/audit/read/source_files.h"
#include "settings.h"

namespace qv::collector {

struct AuditPath {
    // Why the source is not read this cycle: its warning line, and the alert to send (when set).
    struct Problem {
        std::string line;
        std::optional<std::string> alert_message;
        std::string alert_details;
    };

    std::string path;         // absolute and existing, when problem is unset
    bool directory = false;   // the source names a directory (audit_dir) rather than one file
    std::vector<std::string> warnings;  // lines without an alert; the source is still read
    std::optional<Problem> problem;
    // An audit_file that is a regular file: what the examination of its path found (inode 0
    // otherwise), so that the cycle need not examine it again.
    audit::FileIdentity identity;
};

// What a stat result tells of a file's content.
audit::FileIdentity identity_of(const struct stat& st);

// Throws std::runtime_error for the source's own unusable setting (SourceSettings::problem) and
// std::system_error when a path cannot be examined for a reason other than its absence.
AuditPath resolve_audit_path(const SourceSettings& source);

}  // namespace qv::collector
