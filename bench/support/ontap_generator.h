#pragma once
// Writes synthetic ONTAP audit files (the AuditLog namespace) with the fields a real filer writes:
// Provider, EventID/EventName, TimeCreated, Computer/ComputerUUID and an EventData block with
// subject, object, handle and access items. Times increase strictly, HandleIDs are unique, and the
// output depends only on the options (same options, same bytes).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvelmar/value.h"

namespace qv::bench {

struct OntapGeneratorOptions {
    // Number of Event elements. Default: 100000.
    std::size_t event_count = 100000;
    // Volume written before ");" in object names. Default: "vol1".
    std::string volume = "vol1";
    // Share directory under which the per-department trees lie. Default: "/dept".
    std::string share_path = "/dept";
    // Instant of the first event. Default: 2024-03-01T08:00:00Z.
    Instant time_base{1709280000LL * 1000000};
    // Distance between consecutive events, in microseconds (at least 1). Default: 1000.
    std::int64_t time_step_micros = 1000;
    // Share of events whose object name looks like ransomware ("*.locked", "README_DECRYPT.txt",
    // renames to a locked name), 0..1. Default: 0.
    double ransomware_fraction = 0.0;
    // Share of events that are renames (EventID 9999), 0..1. Default: 0.02.
    double rename_fraction = 0.02;
    // Computer element text. Default: "svm1".
    std::string computer_name = "svm1";
    // Seed of the deterministic choice of users, files and event kinds. Default: 1.
    std::uint64_t seed = 1;
};

struct OntapGeneratorSummary {
    std::size_t events = 0;
    std::size_t bytes = 0;
    std::size_t ransomware_events = 0;  // events written with a ransomware-looking name, of which:
    std::size_t ransom_extension_names = 0;  //   an object name ending in a ransom extension ("*.locked")
    std::size_t ransom_notes = 0;            //   a note "README_DECRYPT_<n>.txt" (read, written or renamed)
    std::size_t ransom_renames = 0;          //   a rename whose new name adds a ransom extension
    Instant first_time;
    Instant last_time;
};

// Writes the file at `path`, replacing it. Throws std::runtime_error when it cannot be written.
OntapGeneratorSummary write_ontap_audit_file(const std::string& path, const OntapGeneratorOptions& options = {});

// One event of a hand-made trace (behaviour_traces.h builds named ones).
struct TraceEvent {
    enum class Kind : std::uint8_t {
        read,    // 4663 Read Object
        write,   // 4663 Write Object (WriteData used)
        create,  // 4656 Open Object creating the file (WriteData asked for, not yet used)
        rename,  // 9999 Rename Object, path -> new_path
        remove,  // 4660 Delete Object
    };
    Instant time;
    Kind kind = Kind::read;
    // A CIFS user (SubjectDomainName CORP, SubjectUserName); empty for an NFS user, who is known
    // only by the Uid of item SubjectUnix.
    std::string user;
    int uid = 65534;
    std::string path;      // the file path, written after "({volume});"
    std::string new_path;  // renames
};

// Writes `events` (in their order) as one ONTAP audit file; `options` gives the volume and
// computer name. HandleIDs are unique. Throws std::runtime_error when it cannot be written.
OntapGeneratorSummary write_trace_file(const std::string& path, const std::vector<TraceEvent>& events,
                                       const OntapGeneratorOptions& options = {});

}  // namespace qv::bench
