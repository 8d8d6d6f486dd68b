#pragma once
// Reader of EVTX files (Windows XML Event Log, ONTAP's default audit format). A file is EVTX when
// it starts with the signature "ElfFile" and a NUL byte, whatever its name.
//
// libevtx checks the file on a full read (header, chunks and their checksums, records it recovered
// from unused space); the records themselves are walked chunk by chunk here, the checksums of the
// file header and of each chunk read checked, and their binary XML decoded straight into event
// trees (evtx_binary_xml.h), which costs a small part of what libevtx's XML rendering, parsed
// again, would. A resumed read (after a record) reads only the chunks with newer records and is not
// given to libevtx: it follows a full read that was clean. Each record is handed on as one event element, in
// the record's own namespace read as ONTAP's (ONTAP's "http://schemas.netapp.com/events/event" or
// the Windows event namespace), in file order with its record identifier (EventRecordID); these
// increase through a file, so a grown file is read on from the last record read.
//
// Outside input: a damaged file never throws past read_evtx_events. Records whose binary XML cannot
// be decoded are counted and left out; damage to the file header, the chunks or the record layout
// is reported in `error`, with the records that could be read delivered all the same, whether or
// not libevtx could open the file. Dirty files (still being written) are read like any other.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quorvelmar/audit/read/audit_xml.h"

namespace qv::audit {

inline constexpr std::string_view kEvtxSignature{"ElfFile\0", 8};

// True when `head` (a file's first bytes) starts with the EVTX signature.
bool has_evtx_signature(std::string_view head);
// True when the file open on `fd` starts with the EVTX signature (read at offset 0, the file's
// offset left as it is); false when it cannot be read. The one sniff of every reader.
bool has_evtx_signature(int fd);
// True when the file at `path` starts with the EVTX signature; false when it cannot be read.
bool is_evtx_file(const std::string& path);

struct EvtxReadSummary {
    std::size_t records = 0;  // records handed to the callback
    // Highest record identifier seen (delivered or not), or the resume point when none is newer.
    std::optional<std::uint64_t> last_record_id;
    std::size_t corrupt = 0;    // records that could not be decoded
    std::size_t recovered = 0;  // records libevtx recovered from unused space (never delivered)
    bool dirty = false;         // the file's "is dirty" flag: still being written
    std::size_t header_chunks = 0;  // chunks the file header counts
    std::size_t chunks = 0;         // chunks with a signature the walk found (a resumed read: those it read)
    // The header counts fewer chunks than the sound ones written after it: a file still being
    // written, read whole, not damage.
    bool stale_header = false;
    // libevtx could open the file; on a resumed read, which libevtx does not check, always true.
    bool opened = false;
    // Why the file, or part of it, could not be read; empty when it could be read whole.
    std::string error;
};

// `record_id`: the record's EventRecordID.
using EvtxEventCallback = std::function<void(const XmlElement& event, std::uint64_t record_id)>;

struct EvtxReadOptions {
    // More than 1: libevtx's check of the file runs on a thread of its own beside the reading. The
    // callback always runs on the calling thread, in file order. Default: 1.
    int threads = 1;
};

// Reads the records of the EVTX file at `path` whose identifier is above `after_record_id` (all
// when nullopt), in file order. Exceptions thrown by `on_event` stop the read and are rethrown
// unchanged; nothing else throws.
EvtxReadSummary read_evtx_events(const std::string& path, std::optional<std::uint64_t> after_record_id,
                                 const EvtxEventCallback& on_event, const EvtxReadOptions& options = {});

}  // namespace qv::audit
