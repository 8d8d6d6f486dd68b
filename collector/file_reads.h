#pragma once
// The per-file reader of the collector: one audit file (XML, or EVTX by its signature) read for a
// source at its watermark, whole or, for a file that has grown since a read that can be resumed,
// from the end of the last complete event (XML) or after the last record (EVTX) of that read.
// Either way the result (records, threats, lines) is the one a full read gives: a path and a
// resume point in, the records and what is kept for the next cycle out.
//
// Runs on any thread: it writes no line (the lines are returned) and uses only the processor's
// reentrant reader.

#include <functional>
#include <optional>
#include <string>

#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/audit/read/source_files.h"
#include "quorvelmar/source_file_registry.h"

namespace qv::collector {

struct FileOutcome {
    std::optional<audit::FileIdentity> identity;  // of the descriptor read; unset when not opened
    audit::AuditEventProcessor::FileRead read;
    std::optional<audit::ResumePoint> resume;     // where the next read may begin
    bool resumed = false;                         // read from an earlier read's resume point
    std::optional<audit::EvtxResumePoint> evtx_resume;  // an EVTX file: the record to read on after
    audit::HeadPrint head;                        // of the file read (XML)
    // The file looked unchanged (size and modification time) but its bytes before the resume
    // point are not those read: this is a full read of what it holds now.
    bool rewritten = false;
    // Parts were handed out before this outcome: the lines of those parts worth keeping (not
    // debug, not once), for what is kept of the whole read.
    std::size_t parts = 0;
    std::vector<std::pair<int, std::string>> part_lines;
};

// A part of a long read, handed out while the read goes on (AuditEventProcessor::ChunkSink).
struct ReadChunk {
    audit::AuditEventProcessor::FileRead read;  // its events, threats and lines; counts so far
    // What may be kept of the file once this part and those before it are stored: the file as
    // read up to the part's end, to be read on from there (its size is that end, so the file
    // counts as grown); nullopt when no point can be kept (events held back, no resume point).
    std::optional<audit::ReadMemory::Entry> kept;
};
// Called on the reading thread, in order; an exception ends the read (the outcome then fails).
using ChunkHandler = std::function<void(ReadChunk&&)>;

// Reads `path`, EVTX (by its signature) or XML. `grown_from`: what was kept of an earlier read of
// the same file, tried as a resume point (null: a full read). `evtx_threads`: the threads of an
// EVTX read (more than 1: libevtx's check runs beside the decoding; the caller keeps readers ×
// these within its thread budget). A file that cannot be opened gives the reader's one error
// line; a file that is not regular throws std::runtime_error (a source error of the cycle).
// `chunk_events` and `on_chunk`: a read of more events than that is handed out in parts of about
// that many (the outcome then holds the last part, and the lines kept of the earlier ones).
FileOutcome read_audit_file(const audit::AuditEventProcessor& processor, const std::string& path,
                            const std::string& source, Instant watermark, const audit::ReadMemory::Entry* grown_from,
                            int evtx_threads = 1, std::size_t chunk_events = 0, const ChunkHandler* on_chunk = nullptr);

// True when the file at `path` still holds the bytes `kept` was read from: its size and
// modification time, and the fingerprint of the bytes before its resume point (EVTX: its first and
// last records read). A file that cannot be examined counts as unchanged (its read would fail).
bool still_unchanged(const std::string& path, const audit::ReadMemory::Entry& kept);

// What to keep of a read whose new events were all stored; nullopt when nothing may be kept
// (not well-formed, events held back, file not opened).
std::optional<audit::ReadMemory::Entry> kept_of(const FileOutcome& outcome, Instant watermark);

// The registry's row of what is kept of a read of `path` (of a failed read: the watermark it is to
// be read at), and the entry a row stands for (without lines: those are not kept across a restart).
SourceFileProgress progress_of(const std::string& source, const std::string& path, const audit::ReadMemory::Entry& entry);
audit::ReadMemory::Entry entry_of(const SourceFileProgress& progress);

}  // namespace qv::collector
