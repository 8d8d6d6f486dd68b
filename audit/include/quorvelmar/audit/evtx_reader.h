#pragma once
// Reader of EVTX files (Windows XML Event Log, ONTAP's default audit format) through libevtx. A
// file is EVTX when it starts with the signature "ElfFile" and a NUL byte, whatever its name.
//
// Every record is rendered by libevtx as XML and handed on as one event element (see
// read_event_document: System and EventData are found in the record's own namespace, ONTAP's
// "http://schemas.netapp.com/events/event" or the Windows event namespace). Records come in file
// order with their record identifiers (EventRecordID), which increase through a file, so a grown
// file can be read on from the last record read.
//
// Outside input: a damaged file never throws past read_evtx_events. Records that libevtx cannot
// read or renders as XML that does not parse, and records it recovered from unused space, are
// counted and left out, and so are records whose template instances declare more values than
// their bytes hold (libevtx would size its arrays by such a count first: gigabytes for one
// record); damage to the file header or the chunks is reported in `error`, with the records that
// could be read delivered all the same. Dirty files (still being written) are read like any other.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quorvelmar/audit/audit_xml.h"

namespace qv::audit {

inline constexpr std::string_view kEvtxSignature{"ElfFile\0", 8};

// True when `head` (a file's first bytes) starts with the EVTX signature.
bool has_evtx_signature(std::string_view head);
// True when the file at `path` starts with the EVTX signature; false when it cannot be read.
bool is_evtx_file(const std::string& path);

struct EvtxReadSummary {
    std::size_t records = 0;  // records handed to the callback
    // Highest record identifier seen (delivered or not), or the resume point when none is newer.
    std::optional<std::uint64_t> last_record_id;
    std::size_t corrupt = 0;    // records that could not be read or rendered
    std::size_t recovered = 0;  // records libevtx recovered from unused space (never delivered)
    bool dirty = false;         // the file's "is dirty" flag: still being written
    bool opened = false;        // libevtx could open the file (records may still be damaged)
    // Why the file, or part of it, could not be read; empty when it could be read whole.
    std::string error;
};

// `record_id`: the record's EventRecordID.
using EvtxEventCallback = std::function<void(const XmlElement& event, std::uint64_t record_id)>;

struct EvtxReadOptions {
    // Threads that render records (libevtx's decoding is the costly part of a read); the callback
    // always runs on the calling thread, in file order, whatever the number. Default: 1.
    int threads = 1;
};

// Reads the records of the EVTX file at `path` whose identifier is above `after_record_id` (all
// when nullopt), in file order. Exceptions thrown by `on_event` stop the read and are rethrown
// unchanged; nothing else throws.
EvtxReadSummary read_evtx_events(const std::string& path, std::optional<std::uint64_t> after_record_id,
                                 const EvtxEventCallback& on_event, const EvtxReadOptions& options = {});

}  // namespace qv::audit
