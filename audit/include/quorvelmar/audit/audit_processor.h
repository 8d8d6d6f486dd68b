#pragma once
// AuditEventProcessor: the collector's event processor. It reads one ONTAP audit file into event
// records (Windows event XML, ONTAP's AuditLog schema or no namespace), keeps the events newer than
// the source's watermark, runs the threat rules on each of them, and classifies batches against the
// ransomware pattern cache (which the feed updater can reload through PatternCacheTarget).
//
// Used by one thread (the collector's main thread); takes no locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quorvelmar/audit/read/audit_xml.h"
#include "quorvelmar/audit/events/event_fields.h"
#include "quorvelmar/audit/match/ransomware_classifier.h"
#include "quorvelmar/audit/rules/threat_rules.h"
#include "quorvelmar/json.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/pattern_cache_target.h"
#include "quorvelmar/value.h"

namespace qv {
}

namespace qv::audit {

// The hardware threads, at most 4 (at least 1).
int default_reader_threads();

// What the processor reads of the collector's configuration.
struct ProcessorSettings {
    // processing.log_level: the level of the logger "PS"; RANSOMWARE_ONLY, unknown names and values
    // that are no text give INFO. Default: "INFO"
    std::string log_level = "INFO";
    // processing.reader_threads: 1 to 64. Default: default_reader_threads()
    int reader_threads = default_reader_threads();
    ThreatSettings threats;  // threat_detection

    // `root`: the whole configuration. Throws SettingsError naming the bad key.
    static ProcessorSettings read(SettingsNode root);
    // The same over a whole configuration document on its own.
    static ProcessorSettings parse(const Json& document);
};

class AuditEventProcessor : public PatternCacheTarget {
public:
    // New records in document order, and the threats raised for them in the same order.
    using ParseResult = std::pair<std::vector<AuditEventRecord>, std::vector<ThreatRecord>>;

    // Sets the level of the logger "PS" from settings.log_level. Throws
    // std::invalid_argument for a suspicious pattern that does not compile.
    explicit AuditEventProcessor(ProcessorSettings settings);
    ~AuditEventProcessor();
    AuditEventProcessor(AuditEventProcessor&&) noexcept;

    const ProcessorSettings& settings() const { return settings_; }
    log::Logger& logger() const { return *logger_; }
    // EventID text -> action_type.
    const std::unordered_map<std::string, std::string>& event_mappings() const { return event_mappings_; }
    const ThreatRules& threat_rules() const { return threat_rules_; }
    const std::unordered_set<std::string>& suspicious_extensions() const { return threat_rules_.suspicious_extensions(); }
    const std::vector<RegexPattern>& suspicious_patterns() const { return threat_rules_.suspicious_patterns(); }

    // The value of FileRead::dialect_rank for a file without events.
    static constexpr int kNoDialect = 4;

    // Events dated more than this after the collector's clock are held back: not returned, not
    // counted as new or skipped, and named in one WARNING per read.
    static constexpr std::int64_t kFutureHorizonMicros = 24LL * 3600 * 1'000'000;

    struct LogLine {
        int level;
        std::string message;
        bool once = false;  // written by the read that finds it, not again while the file is unchanged
    };
    // One read of one file: its new records and threats, and every line the read writes, in order
    // (the caller writes them with write_lines, so reads can run on other threads).
    struct FileRead {
        bool well_formed = false;
        std::vector<AuditEventRecord> events;
        std::vector<ThreatRecord> threats;
        std::vector<LogLine> lines;
        std::size_t found = 0;       // events of the kind chosen for the file
        std::size_t new_events = 0;  // newer than the watermark
        std::size_t skipped = 0;     // not newer than the watermark
        std::size_t held_back = 0;   // too far ahead of the clock
        std::optional<Instant> earliest_held_back;
        int dialect_rank = kNoDialect;  // the EventDialect chosen for the file
        // An XML file: where a read of the grown file goes on (after the last complete event),
        // behind the document's start (see AuditFileRead).
        std::optional<std::int64_t> resume_offset;
        std::string resume_prefix;
        bool open = false;     // the file ends inside its root: still being written
        bool damaged = false;  // a part could not be read: named in one error line, left out
    };

    // A long read handed out in parts, so that its events need not all be held: once `events`
    // records are held and an event of a later element begins, `emit` is given the read so far
    // (its events, threats and lines, moved out; the counts stay the whole read's) and the read
    // goes on. The first part fixes the file's kind of events: a later event of a kind preferred
    // to it is left out, as those of other kinds are (a file within one part is chosen as a whole
    // read chooses). An exception of `emit` ends the read as one that failed.
    struct ChunkSink {
        std::size_t events = 0;  // 0: one part, the whole read
        // `end`: the file offset just after the part's last event (XML, when told); `record_id`:
        // its last record (EVTX).
        std::function<void(FileRead& part, std::optional<std::int64_t> end, std::optional<std::uint64_t> record_id)> emit;
    };

    // The records of an EVTX file after record `after_record_id` (all when null), as events of the
    // ONTAP dialect with the watermark and threats of read_file; a record without a HandleID item
    // has its record identifier as the last part of its unique_id. Corrupt and recovered records
    // are left out with one warning; a damaged file gives the records that could be read and one
    // error line. `last_record_id`: the identifier to resume a grown file after.
    // Reentrant as read_file: it writes no line, and reads with `threads` threads (see
    // EvtxReadOptions). `open_path` is opened (e.g. /proc/self/fd/N of a descriptor already
    // examined), `file_path` named in the lines. `clean`: no record was corrupt or recovered and
    // the file was read whole, so the lines of a read that goes on after `last_record_id` can be
    // joined to these.
    struct EvtxRead {
        FileRead read;
        std::optional<std::uint64_t> last_record_id;
        bool clean = false;
    };
    EvtxRead read_evtx(const std::string& open_path, const std::string& file_path, const std::string& source_name,
                       std::optional<Instant> last_event_time, std::optional<std::uint64_t> after_record_id,
                       int threads, const ChunkSink* chunks = nullptr) const;
    // processing.reader_threads (1..64; default: hardware threads, at most 4).
    int reader_threads() const { return reader_threads_; }


    // The reader itself: the document at the descriptor's offset, `file_path` for the lines.
    // Writes no line; several reads may run at once on different threads (the processor's other
    // members must then be left alone). Never throws: a document that is not well-formed gives
    // well_formed false, no events and its one error line.
    // Damage after some events keeps those events (well_formed, damaged, and one error line); a
    // file that ends inside its root is open, not damaged.
    FileRead read_file(int fd, const std::string& file_path, const std::string& source_name,
                       std::optional<Instant> last_event_time, const ChunkSink* chunks = nullptr) const;
    // The same from `offset` of the file, `prefix` (the document's start) standing for the bytes
    // before it: a grown file read on from an earlier read's resume point.
    FileRead read_file_from(int fd, std::int64_t offset, const std::string& prefix, const std::string& file_path,
                            const std::string& source_name, std::optional<Instant> last_event_time,
                            const ChunkSink* chunks = nullptr) const;
    // The same for a document in memory (a grown file's new part behind its document start).
    FileRead read_document(std::string_view document, const std::string& file_path, const std::string& source_name,
                           std::optional<Instant> last_event_time) const;
    void write_lines(const FileRead& read) const;

    // For tests, benchmarks and fuzzers: one file by its path, read as the collector reads it
    // (collector/file_reads.h) but whole, on this thread, with its lines written. Returns the
    // events strictly newer than `last_event_time` (all readable events when null) with their
    // threats. Never throws: a file that cannot be read, is no regular file or is not well-formed
    // gives two empty lists and one error line; a bad event is skipped alone. An EVTX file (by
    // its signature, whatever its name) is read by read_evtx.
    ParseResult parse_audit_file(const std::string& file_path, const std::string& source_name,
                                 std::optional<Instant> last_event_time = std::nullopt);

    // The ransomware pattern cache and classification (see RansomwareClassifier).
    RansomwareClassifier& ransomware_classifier() { return ransomware_; }
    const RansomwareClassifier::PatternSet& ransomware_extensions_cache() const {
        return ransomware_.ransomware_extensions_cache();
    }
    const std::optional<LocalTime>& cache_last_updated() const { return ransomware_.cache_last_updated(); }
    // Local time of the last load attempt that replaced the cache; the collector compares the
    // catalogue's newest manual pattern with it.
    const std::optional<LocalTime>& cache_load_time() const { return ransomware_.cache_load_time(); }
    int cache_update_interval() const { return ransomware_.cache_update_interval(); }
    std::vector<Map> process_events_with_ransomware_check(std::vector<Map> events, Connection* connection) {
        return ransomware_.process_events_with_ransomware_check(std::move(events), connection);
    }
    bool reload_ransomware_cache(const ConnectionProvider& provider) override {
        return ransomware_.reload_ransomware_cache(provider);
    }
    bool reload_ransomware_cache(Connection& connection) { return ransomware_.reload_ransomware_cache(connection); }
    bool reload_ransomware_cache() { return ransomware_.reload_ransomware_cache(); }
    std::size_t ransomware_cache_size() const override { return ransomware_.ransomware_extensions_cache().size(); }

private:
    struct Scratch;      // buffers reused from event to event
    struct ReadContext;  // one read's buffers and held lines
    std::string action_type(const std::optional<std::string_view>& event_id_text) const;
    // `reader` is given the callback and where it tells each event's end offset.
    FileRead read_events(const std::string& file_path, const std::string& source_name,
                         std::optional<Instant> last_event_time,
                         const std::function<AuditFileRead(const EventCallback&, std::int64_t*)>& reader,
                         const ChunkSink* chunks) const;
    // One event element -> its record; nullopt when the event is dropped (no System element, no
    // TimeCreated, no readable SystemTime, or any failure, which is logged). `numbered`: the
    // caller appends the record's number to the key of an event without a HandleID item.
    std::optional<AuditEventRecord> parse_event(const XmlElement& event, const std::string& source_name,
                                                bool numbered, ReadContext& ctx) const;
    // nullopt (with a warning) when the text is not a readable ISO 8601 date-time or lies after
    // the year 9999.
    std::optional<Instant> parse_timestamp(std::string_view time_str, ReadContext& ctx) const;
    // One event element of a read: parsed and accepted, a failure noted. `record_id`: an EVTX
    // record's identifier, appended to the unique_id of a record without a HandleID item.
    void take_event(const XmlElement& event, const std::string& source_name, std::optional<Instant> last_event_time,
                    std::optional<std::uint64_t> record_id, FileRead& out, ReadContext& ctx) const;
    // One readable record against the clock's horizon and the watermark: held back, new (with its
    // threats) or skipped, counted in `out`.
    void accept_record(AuditEventRecord&& record, std::optional<Instant> last_event_time, FileRead& out,
                       ReadContext& ctx) const;
    // The read's closing lines: the held-back warning and the new/skipped count.
    void finish_lines(FileRead& out, const std::string& file_path) const;

    ProcessorSettings settings_;
    log::Logger* logger_;
    ThreatRules threat_rules_;
    std::unordered_map<std::string, std::string> event_mappings_;
    RansomwareClassifier ransomware_;
    int reader_threads_;
};

std::unique_ptr<AuditEventProcessor> create_processor(ProcessorSettings settings);

}  // namespace qv::audit
