/*
 * Turns one audit file, binary EVTX or XML, into event records, name-rule findings and log lines.
 * The public reads differ only in where the XML elements come from: each element goes through
 * take_event to parse_event, which builds the record, and then to accept_record, which sorts it by
 * time into held back, new or skipped and runs the threat rules on the new ones. Reads share no
 * buffers, as each has its own ReadContext, and their lines stay in the FileRead until write_lines
 * logs them. Text fields are views into the event's tree or the scratch buffers until
 * Value::make_texts turns them into values, so nothing they point to may change before that.
 */
#include "quorvelmar/audit/audit_processor.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <unordered_map>

#include <unistd.h>

#include <fmt/format.h>

#include "quorvelmar/audit/events/event_intent.h"
#include "quorvelmar/audit/events/event_values.h"
#include "quorvelmar/audit/events/content_digest.h"
#include "quorvelmar/audit/read/evtx_reader.h"
#include "quorvelmar/audit/read/source_files.h"
#include "quorvelmar/clock.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"

namespace qv::audit {

namespace {

using OptText = std::optional<std::string_view>;

// The sizes are compared first, so the loop may index b by a's length, and most unequal names end
// there.
inline bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// The Data items of one EventData element: name -> text in first-appearance order, the later
// text winning. Views into the event's tree.
class EventItems {
public:
    // One EventItems serves every event of a read, so all state has to go here, the two
    // SubjectUnix ids included: an id left behind would be given to the next event's user.
    void clear() {
        if (index_) [[unlikely]]
            index_.reset();  // a wide event's buckets would cost every later clear
        items_.clear();
        lengths_ = 0;
        unix_uid = unix_gid = std::nullopt;
    }
    // A repeated name keeps its first place and takes the new text: A=1, B=2, A=3 iterates as A=3,
    // B=2.
    void set(std::string_view name, std::string_view value) {
        if (may_hold(name)) {
            if (index_) [[unlikely]] {
                if (std::string_view* v = indexed_value(name)) {
                    *v = value;
                    return;
                }
            } else {
                for (auto& [n, v] : items_) {
                    if (same_name(n, name)) {
                        v = value;
                        return;
                    }
                }
            }
        }
        // Reached only when the name is new, so the append cannot make a duplicate. The length bit
        // must be set for each item held, or find would call the name absent without looking.
        lengths_ |= length_bit(name);
        items_.emplace_back(name, value);
        // Tested after the append: the 33rd item is the first to make indexed() true, and from
        // then on each new item has to enter the index as well.
        if (indexed()) index_last_item();
    }
    // A clear length bit proves the name absent; a set one says only that some held name has that
    // length, so the names are still compared.
    [[gnu::always_inline]] OptText find(std::string_view name) const {
        if (!may_hold(name)) return std::nullopt;
        if (index_) [[unlikely]]
            return indexed_find(name);
        for (const auto& [n, v] : items_)
            if (same_name(n, name)) return v;
        return std::nullopt;
    }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    // One bit per name length held (63 for every longer one): most lookups of an absent name, and
    // most items, which are new, need no scan.
    static std::uint64_t length_bit(std::string_view name) {
        // "ObjectName" has 10 characters and sets bit 10; names of 63 and of 200 characters share
        // bit 63. Without the cap a name of 64 or more would shift past the width of the integer,
        // which is undefined.
        return std::uint64_t{1} << std::min<std::size_t>(name.size(), 63);
    }
    bool may_hold(std::string_view name) const { return (lengths_ & length_bit(name)) != 0; }

    // Up to kScanItems items a scan is cheapest; past that a hash index keeps an event of very many
    // items (outside input) linear. The index exists exactly while there are more items, out of
    // line and on the heap, so that ordinary events do not pay for it.
    using Index = std::unordered_map<std::string_view, std::size_t>;
    static constexpr std::size_t kScanItems = 32;
    bool indexed() const { return items_.size() > kScanItems; }
    // The first call comes with 33 items: positions 0 to 31 are entered in one go, then the last
    // one, 32, below. Positions are stored instead of pointers because items_ moves its elements
    // when it grows.
    [[gnu::noinline]] void index_last_item() {
        if (!index_) {
            index_ = std::make_unique<Index>();
            for (std::size_t i = 0; i + 1 < items_.size(); ++i) index_->emplace(items_[i].first, i);
        }
        index_->emplace(items_.back().first, items_.size() - 1);
    }
    [[gnu::noinline]] OptText indexed_find(std::string_view name) const {
        auto it = index_->find(name);
        return it == index_->end() ? std::nullopt : OptText(items_[it->second].second);
    }
    // The pointer goes into items_ and holds only until the next item is appended; set writes
    // through it at once.
    [[gnu::noinline]] std::string_view* indexed_value(std::string_view name) {
        auto it = index_->find(name);
        return it == index_->end() ? nullptr : &items_[it->second].second;
    }

    std::vector<std::pair<std::string_view, std::string_view>> items_;
    std::unique_ptr<Index> index_;
    std::uint64_t lengths_ = 0;

public:
    // The Uid and Gid attributes of item SubjectUnix (NFS writes its user only there; the item
    // itself is empty); the later item wins.
    OptText unix_uid, unix_gid;
};

// Plain Data children; else ONTAP Data descendants; else plain Data descendants. Items without a
// name or without text are left out.
void collect_items(const XmlElement& event_data, std::vector<XmlElement>& scratch, EventItems& out) {
    // Both buffers still hold the previous event's contents. scratch is the same vector
    // SystemFields walked, which is free again because that type copied the elements it needed.
    out.clear();
    scratch.clear();
    for (auto c = event_data.first_child(); c; c = c->next_sibling())
        if (c->ns() == XmlNamespace::none && c->local_name() == "Data") scratch.push_back(*c);
    // The deeper searches run only when the step before found nothing, so the items of two layouts
    // are never mixed in one event.
    if (scratch.empty()) event_data.descendants("Data", XmlNamespace::ontap, scratch);
    if (scratch.empty()) event_data.descendants("Data", XmlNamespace::none, scratch);
    for (const XmlElement& e : scratch) {
        OptText name = e.attribute("Name");
        // Read before the text test below, which would skip this item as empty. Both ids are
        // assigned even when an attribute is missing, so a later SubjectUnix replaces the pair as
        // a whole.
        if (name == "SubjectUnix") {
            out.unix_uid = e.attribute("Uid");
            out.unix_gid = e.attribute("Gid");
        }
        OptText value = e.text();
        // An item left out here is the same as an absent one to find, which is what lets the
        // fallbacks in parse_event (OldPath to OldObjectName, Subject* to Target*) work when an
        // item is present but empty. It also means a later empty item does not wipe an earlier
        // text.
        if (!name || name->empty() || !value || value->empty()) continue;
        out.set(*name, *value);
    }
}

// raw_event_data is written straight from the views, in the layout of qv::to_json_text (one line,
// ", " and ": ", \uXXXX escapes outside space..tilde): a Json object per event would cost more
// than the rest of the record. The buffer is reused from event to event and only grows.
class RawEventWriter {
public:
    // Writing starts at position 0 whatever the buffer holds, so an earlier writer's text over the
    // same buffer is overwritten. The buffer's size is therefore no measure of the text; at_ is.
    explicit RawEventWriter(std::string& buffer) : buf_(buffer) {}

    void literal(std::string_view s) {
        std::memcpy(room(s.size()), s.data(), s.size());
        at_ += s.size();
    }
    // `"name": value` after ", " unless it is the first member of the object just opened.
    void member(std::string_view name, const OptText& value) {
        // Room for the worst case is taken once: both strings fully escaped, or 4 bytes for null,
        // plus 4 for the comma, colon and two spaces. p then stays valid through the whole member,
        // since nothing below can resize the buffer.
        char* p = room(json_string_bound(name.size()) + (value ? json_string_bound(value->size()) : 4) + 4);
        // Looks at the byte before the write position, so something must have been written
        // already; parse_event starts with the literal "{" for this reason.
        if (p[-1] != '{') {
            *p++ = ',';
            *p++ = ' ';
        }
        p = write_json_string(p, name);
        *p++ = ':';
        *p++ = ' ';
        if (value) {
            p = write_json_string(p, *value);
        } else {
            std::memcpy(p, "null", 4);
            p += 4;
        }
        // The end is taken from where the writing stopped, because the room asked for is an upper
        // bound and is rarely used up.
        at_ = static_cast<std::size_t>(p - buf_.data());
    }
    // The view is good until the next write to the same buffer, by this writer or another.
    std::string_view text() const { return {buf_.data(), at_}; }

private:
    // Grows to at least double, so a long event costs few copies: with 100 bytes, 90 used and 20
    // wanted it becomes 200. A returned pointer is invalid after the next call, which may move the
    // buffer.
    char* room(std::size_t n) {
        if (buf_.size() < at_ + n) buf_.resize(std::max(2 * buf_.size(), at_ + n));
        return buf_.data() + at_;
    }

    std::string& buf_;
    std::size_t at_ = 0;
};

// A missing element and an element without text both give nullopt; a caller that must tell them
// apart tests the element itself, as is done for Source and r.
OptText text_of(const std::optional<XmlElement>& e) { return e ? e->text() : std::nullopt; }

// For debug lines only: gives "['a', 'b']", or "[]" for an element without children.
std::string children_tags(const XmlElement& e) {
    std::string out = "[";
    bool first = true;
    for (auto c = e.first_child(); c; c = c->next_sibling()) {
        if (!first) out += ", ";
        first = false;
        out.push_back('\'');
        out += c->tag();
        out.push_back('\'');
    }
    out += "]";
    return out;
}

// The size test has to come first: with a shorter s the subtraction would wrap round and substr
// would throw.
bool ends_with_view(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The System element: plain s, plain System, Windows s (all descendants), else the first child
// whose local name ends with "s" or "System", in any namespace.
std::optional<XmlElement> find_system(const XmlElement& event) {
    if (auto e = event.first_descendant("s", XmlNamespace::none)) return e;
    if (auto e = event.first_descendant("System", XmlNamespace::none)) return e;
    if (auto e = event.first_descendant("s", XmlNamespace::windows)) return e;
    // The suffix test is broad, as a child named "Details" passes it too, so it comes after the
    // exact names. It looks at direct children only, and the first in document order wins.
    for (auto c = event.first_child(); c; c = c->next_sibling()) {
        std::string_view local = c->local_name();
        if (ends_with_view(local, "s") || ends_with_view(local, "System")) return c;
    }
    return std::nullopt;
}

// The System element's fields, gathered in one walk of its subtree: for each name the first plain
// child, and the first Windows, ONTAP and plain descendant.
enum SystemField : int {
    // These values index the Slots arrays, so kSystemFieldCount has to stay last. A new name also
    // needs an entry in system_field_id under its exact length.
    kEventID, kEventName, kTimeCreated, kSource, kComputer, kChannel, kProvider, kVersion, kLevel, kComputerUUID, kR,
    kResult, kKeywords, kSystemFieldCount
};

// Switching on the length leaves at most three comparisons for a descendant of System. The match
// is case-sensitive, and -1 means the element is of no interest.
int system_field_id(std::string_view n) {
    switch (n.size()) {
        case 1: return n == "r" ? kR : -1;
        case 5: return n == "Level" ? kLevel : -1;
        case 6: return n == "Source" ? kSource : n == "Result" ? kResult : -1;
        case 7: return n == "EventID" ? kEventID : n == "Channel" ? kChannel : n == "Version" ? kVersion : -1;
        case 8: return n == "Computer" ? kComputer : n == "Provider" ? kProvider : n == "Keywords" ? kKeywords : -1;
        case 9: return n == "EventName" ? kEventName : -1;
        case 11: return n == "TimeCreated" ? kTimeCreated : -1;
        case 12: return n == "ComputerUUID" ? kComputerUUID : -1;
        default: return -1;
    }
}

struct SystemFields {
    using Slots = std::array<std::optional<XmlElement>, kSystemFieldCount>;
    // Four tables because the callers prefer them in different orders. plain also takes plain
    // elements below the first level, which lookup never returns; parse_event falls back on it for
    // TimeCreated alone.
    Slots plain_child, windows, ontap, plain;

    SystemFields(const XmlElement& system, std::vector<XmlElement>& scratch) {
        // The slots hold copies of the element handles, so the scratch vector may be refilled by
        // collect_items while this object is still in use.
        system.all_descendants(scratch);
        for (const XmlElement& d : scratch) {
            int id = system_field_id(d.local_name());
            if (id < 0) continue;
            auto take = [&](Slots& slots) {
                // The first element of a name in document order keeps the slot; later ones are
                // ignored.
                if (!slots[static_cast<std::size_t>(id)]) slots[static_cast<std::size_t>(id)] = d;
            };
            switch (d.ns()) {
                case XmlNamespace::none:
                    take(plain);
                    // plain takes the first plain element at any depth, while this slot waits for
                    // one directly under System, so the two may hold different elements of the
                    // same name.
                    if (!plain_child[static_cast<std::size_t>(id)] && d.parent() == system) take(plain_child);
                    break;
                case XmlNamespace::windows: take(windows); break;
                case XmlNamespace::ontap: take(ontap); break;
                default: break;
            }
        }
    }

    // Plain child, then Windows descendant (when looked for), then ONTAP descendant.
    const std::optional<XmlElement>& lookup(int field, bool with_windows = true) const {
        // The result refers to a slot of this object and may be empty; callers test it before use
        // and must not keep it longer than the SystemFields.
        auto i = static_cast<std::size_t>(field);
        if (plain_child[i]) return plain_child[i];
        if (with_windows && windows[i]) return windows[i];
        return ontap[i];
    }
};

// The audit outcome of Windows' Keywords (hexadecimal): the Audit Failure bit 0x10000000000000 or
// the Audit Success bit 0x20000000000000.
OptText keywords_outcome(OptText keywords) {
    // Traced: "0x8010000000000000" loses its prefix, leaves 16 digits and has the failure bit set;
    // "0x8020000000000000" has the success bit. Absent, empty or non-hexadecimal text gives
    // nullopt, so action_result stays null instead of holding a guess.
    if (!keywords) return std::nullopt;
    std::string_view k = trim(*keywords);
    if (k.size() > 1 && k[0] == '0' && (k[1] == 'x' || k[1] == 'X')) k.remove_prefix(2);
    // 16 hexadecimal digits fill 64 bits exactly; a longer text would push its leading bits out of
    // the shift below and be read as another value.
    if (k.empty() || k.size() > 16) return std::nullopt;
    std::uint64_t bits = 0;
    for (char c : k) {
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        bits = bits << 4 | static_cast<std::uint64_t>(d);
    }
    // Failure is tested first, so it wins if both bits are set.
    if (bits & 0x10000000000000ULL) return OptText("Audit Failure");
    if (bits & 0x20000000000000ULL) return OptText("Audit Success");
    return std::nullopt;
}

// A HandleID that tells no handle apart: absent, or zeros and separators only (ONTAP writes
// "00000000000000;00;00000000;00000000").
bool is_shared_handle(OptText handle) {
    // One letter or one digit from 1 to 9 is enough to make a handle distinctive: "0000a1;00" is,
    // "0000;00" is not. An empty text counts as shared.
    if (!handle) return true;
    for (char c : *handle)
        if (c != '0' && ((c >= '1' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

// Logon and logoff events name their user in Target* items and their client in IpAddress/IpPort.
bool is_logon_event(OptText event_id) { return event_id == "4624" || event_id == "4625" || event_id == "4634"; }

// The logger "PS" at the level of processing.log_level (RANSOMWARE_ONLY and unknown names: INFO).
log::Logger& configured_logger(const std::string& level) {
    log::Logger& logger = log::get_logger("PS");
    logger.set_level(log::level_from_name(level));
    return logger;
}

// The record keys, made once: copying a key of a static name costs no allocation.
const std::array<MapKey, kEventFields.size()>& event_field_keys() {
    // A function-local static is initialised once even when several threads arrive together, so
    // reads running side by side can share the table. Entry i belongs to field i of kEventFields.
    static const auto keys = [] {
        std::array<MapKey, kEventFields.size()> k;
        for (std::size_t i = 0; i < k.size(); ++i) k[i] = MapKey(kEventFields[i]);
        return k;
    }();
    return keys;
}

// What a read gathered so far, as one part of the file; `out` keeps the read's counts and gathers on.
AuditEventProcessor::FileRead take_part(AuditEventProcessor::FileRead& out, std::vector<AuditEventProcessor::LogLine>& lines,
                                        int dialect_rank) {
    AuditEventProcessor::FileRead part;
    // Says that this part can be used, not that the rest of the file will read well: the part
    // leaves before the reader has reached the end.
    part.well_formed = true;
    part.dialect_rank = dialect_rank;
    part.events = std::move(out.events);
    part.threats = std::move(out.threats);
    part.lines = std::move(lines);
    // A moved-from vector is valid but its contents are unspecified, so it is emptied explicitly
    // before more events are gathered into it.
    out.events.clear();
    out.threats.clear();
    lines.clear();
    // Running totals since the start of the read, not the counts of this part: two parts of 500
    // new events each carry 500 and then 1000, so a receiver must not add them up.
    part.new_events = out.new_events;
    part.skipped = out.skipped;
    part.held_back = out.held_back;
    return part;
}

}  // namespace

// Buffers kept from event to event to save allocations. The record being built holds views into
// raw and unique_id, so neither may be rewritten until Value::make_texts has run for that event.
struct AuditEventProcessor::Scratch {
    std::vector<XmlElement> elements;
    EventItems items;
    std::string raw;
    std::string unique_id;
};

// One read's buffers and its held lines: each read has its own, so reads may run side by side.
struct AuditEventProcessor::ReadContext {
    const log::Logger& logger;
    // Refers to a vector of the calling read, which must outlive the context; the read clears it
    // when a better dialect appears and empties it into each part handed out.
    std::vector<LogLine>& lines;
    Scratch scratch{};
    // An event dated this far after the collector's clock is held back, not stored: as the
    // newest stored event it would make every genuine later event look old.
    Instant horizon{now_utc().micros + kFutureHorizonMicros};

    template <typename... A>
    void note(int level, fmt::format_string<A...> f, A&&... a) {
        // Returns before formatting, but the arguments have been evaluated by then. That is why
        // accept_record tests the level itself before it looks up fields and formats times for
        // each event.
        if (!logger.enabled(level)) return;
        lines.push_back({level, fmt::format(f, std::forward<A>(a)...)});
    }
};

AuditEventProcessor::~AuditEventProcessor() = default;
AuditEventProcessor::AuditEventProcessor(AuditEventProcessor&&) noexcept = default;

// hardware_concurrency may return 0 when the number is unknown; the lower bound turns that into 1,
// and 16 hardware threads give 4.
int default_reader_threads() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)); }

ProcessorSettings ProcessorSettings::read(SettingsNode root) {
    ProcessorSettings s;
    SettingsNode processing = root["processing"].map();
    // Lenient as it always was: a level that is no text is the default.
    if (const Json* level = processing["log_level"].raw(); level && level->is_string()) s.log_level = level->get<std::string>();
    s.reader_threads = static_cast<int>(processing["reader_threads"].integer(s.reader_threads, 1, 64));
    s.threats = ThreatSettings::read(root["threat_detection"]);
    return s;
}

ProcessorSettings ProcessorSettings::parse(const Json& document) {
    SettingsReader reader(document);
    return read(reader.root());
}

// Every other initialiser reads the member settings_, because the parameter is moved from by the
// first one; the class must therefore declare settings_ before them. A suspicious pattern that
// does not compile makes ThreatRules throw, and then no processor is made.
AuditEventProcessor::AuditEventProcessor(ProcessorSettings settings)
    : settings_(std::move(settings)),
      logger_(&configured_logger(settings_.log_level)),
      threat_rules_(settings_.threats),
      event_mappings_{
          {"4656", "file_open"},  {"4659", "delete_intent"},  {"4660", "file_delete"},
          {"4663", "file_access"}, {"4907", "audit_policy_change"}, {"9999", "file_rename"},
          {"4624", "logon_success"}, {"4625", "logon_failure"}, {"4634", "logoff"},
          {"4719", "audit_policy_change"}},
      ransomware_(*logger_),
      reader_threads_(settings_.reader_threads) {}

// The id is looked up as text, exactly as written: "4663" gives "file_access", an unlisted "4670"
// gives "event_4670" and a missing id "event_None". The behaviour rules choose events by these
// names, so renaming a mapping changes what they count.
std::string AuditEventProcessor::action_type(const OptText& event_id_text) const {
    if (!event_id_text) return "event_None";
    auto it = event_mappings_.find(std::string(*event_id_text));
    if (it != event_mappings_.end()) return it->second;
    return fmt::format("event_{}", *event_id_text);
}

AuditEventProcessor::ParseResult AuditEventProcessor::parse_audit_file(const std::string& file_path,
                                                                       const std::string& source_name,
                                                                       std::optional<Instant> last_event_time) {
    FileRead read;
    try {
        AuditFile file(file_path);
        // The signature decides, whatever the name; the open above has checked it is a regular file.
        if (has_evtx_signature(file.fd()))
            read = read_evtx(file_path, file_path, source_name, last_event_time, std::nullopt, reader_threads()).read;
        else
            read = read_file(file.fd(), file_path, source_name, last_event_time);
    } catch (const std::exception& e) {
        // Whatever was gathered before the failure is dropped, and the caller gets empty lists
        // with one error line in the log; no exception leaves this try block's callers as a
        // std::exception.
        read = FileRead{};
        read.lines.push_back({log::ERROR, fmt::format("Failed to parse audit file {}: {}", file_path, e.what())});
    }
    // Logged once the read is over, so the lines of one file stand together and a failed one shows
    // its error alone.
    write_lines(read);
    return {std::move(read.events), std::move(read.threats)};
}

void AuditEventProcessor::write_lines(const FileRead& read) const {
    for (const auto& line : read.lines) logger_->log(line.level, line.message);
}

AuditEventProcessor::FileRead AuditEventProcessor::read_file(int fd, const std::string& file_path,
                                                             const std::string& source_name,
                                                             std::optional<Instant> last_event_time,
                                                             const ChunkSink* chunks) const {
    // A whole read is a resumed read that starts at byte 0 with no prefix, so both follow the same
    // path.
    return read_file_from(fd, 0, std::string(), file_path, source_name, last_event_time, chunks);
}

AuditEventProcessor::FileRead AuditEventProcessor::read_file_from(int fd, std::int64_t offset, const std::string& prefix,
                                                                  const std::string& file_path,
                                                                  const std::string& source_name,
                                                                  std::optional<Instant> last_event_time,
                                                                  const ChunkSink* chunks) const {
    return read_events(
        file_path, source_name, last_event_time,
        [&](const EventCallback& on_event, std::int64_t* event_end) {
            return read_audit_file_events(fd, offset, prefix, on_event, event_end);
        },
        chunks);
}

AuditEventProcessor::FileRead AuditEventProcessor::read_document(std::string_view document, const std::string& file_path,
                                                                 const std::string& source_name,
                                                                 std::optional<Instant> last_event_time) const {
    // Only the counts are filled in, as a document in memory has no place to resume from; without
    // a sink no part is handed out either, and the position pointer can be ignored.
    return read_events(
        file_path, source_name, last_event_time,
        [document](const EventCallback& on_event, std::int64_t*) {
            AuditFileRead whole;
            whole.counts = read_audit_events_from_memory(document, on_event);
            return whole;
        },
        nullptr);
}

AuditEventProcessor::FileRead AuditEventProcessor::read_events(
    const std::string& file_path, const std::string& source_name, std::optional<Instant> last_event_time,
    const std::function<AuditFileRead(const EventCallback&, std::int64_t*)>& reader, const ChunkSink* chunks) const {
    // Only the events of the most preferred kind found so far are kept; lines are held until the
    // document has been read whole (or a part of it is handed out), so a broken file logs nothing
    // but its error.
    FileRead out;
    std::vector<LogLine> lines;
    ReadContext ctx{*logger_, lines};
    int chosen = kNoDialect;
    bool fixed = false;  // a part was handed out: the kind stays
    // The reader writes event_end through the pointer it is given; last_end is the value at the
    // last event taken. -1 means no event has been taken yet.
    std::int64_t event_end = -1, last_end = -1;
    // Parts need a sink, a size above zero and a callable emit; otherwise the events all stay in
    // the returned FileRead.
    const bool parts = chunks != nullptr && chunks->events > 0 && chunks->emit;

    auto on_event = [&](const XmlElement& event, EventDialect dialect) {
        int rank = static_cast<int>(dialect);
        // A lower rank is preferred. With events of rank 2 gathered, the first of rank 1 throws
        // them away and takes over, and rank 2 events after it end here. This keeps a document
        // that carries two dialects from giving events of both.
        if (rank > chosen) return;
        if (rank < chosen) {
            // Events of the current kind have already left in a part and cannot be taken back, so
            // even a better kind is ignored from now on.
            if (fixed) return;
            chosen = rank;
            out.events.clear();
            out.threats.clear();
            lines.clear();
            // The counts go with the lists they describe; otherwise the summary line would include
            // events of the dropped kind.
            out.new_events = out.skipped = out.held_back = 0;
            out.earliest_held_back.reset();
        }
        // A part ends between two elements: the events nested in one go out together.
        if (parts && out.events.size() >= chunks->events && event_end != last_end && last_end >= 0) {
            FileRead part = take_part(out, lines, chosen);
            fixed = true;
            // The part is sent when the next element arrives, not when it fills up, and it reaches
            // to last_end: event_end already belongs to the current event, which is not in it. The
            // final events are thus never sent here; they come back in the returned FileRead.
            chunks->emit(part, last_end, std::nullopt);
        }
        take_event(event, source_name, last_event_time, std::nullopt, out, ctx);
        last_end = event_end;
    };

    AuditFileRead how;
    try {
        how = reader(on_event, parts ? &event_end : nullptr);
        const EventCounts& counts = how.counts;
        std::vector<LogLine> head;
        auto debug = [&](std::string message) {
            if (logger_->enabled(log::DEBUG)) head.push_back({log::DEBUG, std::move(message)});
        };
        debug(fmt::format("Found {} events with Windows namespace", counts.windows));
        // total takes the first count that is not zero, in the order below, and adds nothing up:
        // no Windows events, 12 ONTAP and 3 plain ones give 12.
        std::size_t total = counts.windows;
        if (total == 0) {
            debug(fmt::format("Found {} events with NetApp namespace", counts.ontap));
            total = counts.ontap;
        }
        if (total == 0) {
            debug(fmt::format("Found {} events without namespace", counts.plain));
            total = counts.plain;
        }
        if (total == 0) {
            debug(fmt::format("Found {} events with NetApp events namespace", counts.ontap_events));
            total = counts.ontap_events;
        }
        debug(fmt::format("Total events found in {}: {}", file_path, total));
        out.found = total;
        out.lines = std::move(head);
    } catch (const std::exception& e) {
        // A fresh FileRead, so the events and lines gathered since the last part are discarded.
        // Parts already handed to the sink remain with the sink, which has to allow for a failure
        // after them.
        FileRead failed;
        failed.lines.push_back({log::ERROR, fmt::format("Failed to parse audit file {}: {}", file_path, e.what())});
        return failed;
    }
    out.well_formed = true;
    // Still kNoDialect when the document held no event.
    out.dialect_rank = chosen;
    out.resume_offset = how.resume_offset;
    out.resume_prefix = std::move(how.prefix);
    out.open = how.open;
    for (auto& line : lines) out.lines.push_back(std::move(line));
    // Damage reported by the reader, unlike an exception, keeps the events read before it: the
    // result stays well_formed and is marked damaged as well.
    if (!how.damage.empty()) {
        out.damaged = true;
        out.lines.push_back({log::ERROR,
                             fmt::format("Failed to parse audit file {} whole ({} events read): damaged at byte {}: {}",
                                         file_path, out.found, how.damage_offset, how.damage),
                             true});
    }
    // An empty audit log (<Events/>) is no surprise; any other document without events is.
    if (out.found == 0 && !how.resumed && !how.root.empty() && (how.root != "Events" || how.root_children > 0))
        out.lines.push_back({log::WARNING,
                             fmt::format("⚠️ {}: no events found in a document whose root element is <{}>",
                                         base_name(file_path), how.root),
                             true});
    // Called last so that the summary follows the lines of the single events.
    finish_lines(out, file_path);
    return out;
}

void AuditEventProcessor::take_event(const XmlElement& event, const std::string& source_name,
                                     std::optional<Instant> last_event_time, std::optional<std::uint64_t> record_id,
                                     FileRead& out, ReadContext& ctx) const {
    // Catches per event: one that cannot be built or judged costs a warning line, and the read
    // goes on with the next.
    try {
        std::optional<AuditEventRecord> record = parse_event(event, source_name, record_id.has_value(), ctx);
        if (!record) {
            ctx.note(log::DEBUG, "Failed to parse event element");
            return;
        }
        // Records written in the same instant are told apart by their record number.
        if (record_id && record_field(*record, event_field_index("handle_id")).is_null()) {
            Value* key = record->find("unique_id");
            *key = Value(std::string(key->as_text()) + std::to_string(*record_id));
        }
        accept_record(std::move(*record), last_event_time, out, ctx);
    } catch (const std::exception& e) {
        ctx.note(log::WARNING, "Failed to parse event: {}", e.what());
    }
}

void AuditEventProcessor::accept_record(AuditEventRecord&& record, std::optional<Instant> last_event_time,
                                        FileRead& out, ReadContext& ctx) const {
    // parse_event returns no record without a valid time, so the field is set here.
    const Instant t = record_field(record, event_field_index("time_created")).as_instant();
    if (t > ctx.horizon) {
        ++out.held_back;
        if (!out.earliest_held_back || t < *out.earliest_held_back) out.earliest_held_back = t;
        if (logger_->enabled(log::DEBUG))
            ctx.note(log::DEBUG, "Holding back future event: {} at {}", record.get("unique_id").text_or(""),
                     format_iso_utc(t));
    } else if (!last_event_time || t >= *last_event_time) {  // the unique key decides at the watermark's instant
        // record is moved from here on; the code below uses kept, the stored copy. That reference
        // holds until the next event is appended.
        out.events.push_back(std::move(record));
        ++out.new_events;
        const AuditEventRecord& kept = out.events.back();
        if (logger_->enabled(log::DEBUG))
            ctx.note(log::DEBUG, "New event: {} at {}", kept.get("unique_id").text_or(""), format_iso_utc(t));
        // Reached by new events only, so a record that is skipped or held back raises no finding.
        for (auto& threat : threat_rules_.detect_threats(kept)) {
            // The store links the finding to its event by this key.
            threat.set("event_unique_id", kept.get("unique_id"));
            out.threats.push_back(std::move(threat));
        }
    } else {
        // Strictly older than the watermark. An event at the very instant of last_event_time was
        // let through above, since another event of that instant may not have been read yet.
        ++out.skipped;
        if (logger_->enabled(log::DEBUG))
            ctx.note(log::DEBUG, "Skipping old event: {} at {}", record.get("unique_id").text_or(""),
                     format_iso_utc(t));
    }
}

void AuditEventProcessor::finish_lines(FileRead& out, const std::string& file_path) const {
    // accept_record sets earliest_held_back whenever it counts an event as held back, so the
    // optional read below is filled.
    if (out.held_back > 0) {
        out.lines.push_back({log::WARNING,
                             fmt::format("⚠️ {}: {} events dated more than 24 hours after the collector's clock held "
                                         "back (earliest {}); check the filer's clock",
                                         base_name(file_path), out.held_back, format_iso_utc(*out.earliest_held_back))});
    }
    out.lines.push_back({log::INFO, fmt::format("📄 {}: {} new | {} skipped", base_name(file_path), out.new_events,
                                                out.skipped)});
}

AuditEventProcessor::EvtxRead AuditEventProcessor::read_evtx(const std::string& open_path, const std::string& file_path,
                                                             const std::string& source_name,
                                                             std::optional<Instant> last_event_time,
                                                             std::optional<std::uint64_t> after_record_id,
                                                             int threads, const ChunkSink* chunks) const {
    EvtxRead result;
    // out aliases the result's read, so everything the callback gathers is already in place when
    // result is returned.
    FileRead& out = result.read;
    std::vector<LogLine> lines;
    ReadContext ctx{*logger_, lines};
    EvtxReadOptions options;
    options.threads = std::max(1, threads);
    const bool parts = chunks != nullptr && chunks->events > 0 && chunks->emit;
    std::optional<std::uint64_t> last_record;

    const EvtxReadSummary summary = read_evtx_events(
        open_path, after_record_id,
        [&](const XmlElement& event, std::uint64_t record_id) {
            // Sent before the current event is taken, so the part ends at last_record, the number
            // of the event before it. The callback changes out, lines and last_record without a
            // lock, and so relies on being called for one record at a time whatever the thread
            // count.
            if (parts && out.events.size() >= chunks->events && last_record) {
                FileRead part = take_part(out, lines, static_cast<int>(EventDialect::ontap));
                chunks->emit(part, std::nullopt, last_record);
            }
            take_event(event, source_name, last_event_time, record_id, out, ctx);
            // Moves on even when the event was skipped or could not be parsed, so that going on
            // after this number does not meet the same record again.
            last_record = record_id;
        },
        options);
    result.last_record_id = summary.last_record_id;
    // Stricter than well_formed: a single corrupt or recovered record is enough to make the read
    // not clean, though its readable records are still returned.
    result.clean = summary.opened && summary.error.empty() && summary.corrupt == 0 && summary.recovered == 0;
    out.well_formed = summary.opened || summary.records > 0;  // readable records of a damaged file are kept
    // found counts the records the reader reported, including any that gave no event record, so it
    // can exceed new, skipped and held back together.
    if (out.found = summary.records; summary.records > 0) out.dialect_rank = static_cast<int>(EventDialect::ontap);
    if (summary.corrupt + summary.recovered > 0)
        out.lines.push_back({log::WARNING, fmt::format("Skipped {} corrupt or recovered EVTX records in {}",
                                                       summary.corrupt + summary.recovered, file_path)});
    if (!summary.error.empty())
        out.lines.push_back({log::ERROR, fmt::format("Failed to read EVTX file {} whole ({} records read): {}",
                                                     file_path, summary.records, summary.error)});
    if (summary.stale_header)
        out.lines.push_back({log::INFO,
                             fmt::format("ℹ️ {}: its header counts {} chunks and {} are written (a file still being "
                                         "written): all are read",
                                         base_name(file_path), summary.header_chunks, summary.chunks),
                             true});
    if (logger_->enabled(log::DEBUG))
        out.lines.push_back({log::DEBUG, fmt::format("Total events found in {}: {}", file_path, summary.records)});
    for (auto& line : lines) out.lines.push_back(std::move(line));
    finish_lines(out, file_path);
    return result;
}

std::optional<AuditEventRecord> AuditEventProcessor::parse_event(const XmlElement& event,
                                                                   const std::string& source_name, bool numbered,
                                                                   ReadContext& ctx) const {
    try {
        std::optional<XmlElement> system = find_system(event);
        if (!system) {
            ctx.note(log::DEBUG, "No system element found in event. Available children: {}", children_tags(event));
            ctx.note(log::DEBUG, "Event element content: {}...", event.serialize(200));
            return std::nullopt;
        }

        // Copies the element handles out of the scratch vector. The texts taken from them below
        // are views into the event's tree, which has to live until the values are made.
        const SystemFields fields(*system, ctx.scratch.elements);
        const OptText event_id_text = text_of(fields.lookup(kEventID));
        const OptText event_name = text_of(fields.lookup(kEventName));

        std::optional<XmlElement> time_created = fields.lookup(kTimeCreated);
        // lookup accepts a plain element only directly under System; this also allows one deeper
        // down, because an event without a time is dropped.
        if (!time_created) time_created = fields.plain[kTimeCreated];
        if (!time_created) {
            ctx.note(log::DEBUG, "No TimeCreated element found. Available children in system: {}",
                 children_tags(*system));
            return std::nullopt;
        }
        const OptText system_time = time_created->attribute("SystemTime");
        if (!system_time || system_time->empty()) {
            ctx.note(log::DEBUG, "No SystemTime attribute found");
            return std::nullopt;
        }
        // The instant decides the order and the watermark, while the unique key below uses the
        // text as written. Two spellings of the same instant therefore give two different keys.
        const std::optional<Instant> when = parse_timestamp(*system_time, ctx);
        if (!when) return std::nullopt;

        const std::optional<XmlElement>& source = fields.lookup(kSource);
        // The default stands for a missing element only; a Source that is present but has no text
        // gives null. The r element below is treated alike with "CLEAN".
        const OptText source_type = source ? source->text() : OptText("UNKNOWN");
        const std::optional<XmlElement>& r = fields.plain_child[kR];
        const OptText result = r ? r->text() : OptText("CLEAN");
        OptText action_result = text_of(fields.lookup(kResult));
        // A Result of blanks counts as missing, so the outcome bits of Keywords are asked instead;
        // a Result with text always wins over them.
        if (!action_result || trim(*action_result).empty()) action_result = keywords_outcome(text_of(fields.lookup(kKeywords)));
        const OptText computer_name = text_of(fields.lookup(kComputer));
        const OptText computer_uuid = text_of(fields.lookup(kComputerUUID, false));
        const OptText channel = text_of(fields.lookup(kChannel));
        const std::optional<XmlElement>& provider = fields.lookup(kProvider);
        const OptText provider_name = provider ? provider->attribute("Name") : std::nullopt;
        const OptText provider_guid = provider ? provider->attribute("Guid") : std::nullopt;
        const OptText version = text_of(fields.lookup(kVersion));
        const OptText level = text_of(fields.lookup(kLevel));

        std::optional<XmlElement> event_data = event.first_descendant("EventData", XmlNamespace::none);
        if (!event_data) event_data = event.first_descendant("EventData", XmlNamespace::ontap);
        EventItems& data = ctx.scratch.items;
        if (event_data) collect_items(*event_data, ctx.scratch.elements, data);
        else data.clear();

        // A rename names its object by the new path; its extension comes from NewPath alone. Only
        // files and directories have one.
        const bool rename = event_id_text == "9999" && event_name == "Rename Object";
        const OptText object_type = data.find("ObjectType");
        const bool file_object = is_file_object(object_type.value_or(std::string_view()));
        OptText object_name;
        std::optional<std::string> extension;
        if (rename) {
            const OptText new_path = data.find("NewPath");
            object_name = new_path ? new_path : data.find("ObjectName");
            // When NewPath is missing the object falls back on ObjectName, which need not be the
            // new name, so the extension stays null.
            if (new_path && file_object) extension = extract_file_extension(*new_path);
        } else {
            object_name = data.find("ObjectName");
            if (object_name && file_object) extension = extract_file_extension(*object_name);
        }
        const OptText file_path = object_name ? extract_file_path(*object_name) : std::nullopt;

        const bool logon = is_logon_event(event_id_text);
        auto item = [&](std::string_view subject, std::string_view logon_item) {
            // The Subject item wins whenever it has text, in logon events too; the second name is
            // tried only for a logon event that lacks the first.
            const OptText v = data.find(subject);
            return v || !logon ? v : data.find(logon_item);
        };
        const OptText username = item("SubjectUserName", "TargetUserName");
        const OptText user_sid = item("SubjectUserSid", "TargetUserSid");
        const OptText domain_name = item("SubjectDomainName", "TargetDomainName");
        const OptText ip = item("SubjectIP", "IpAddress");
        const OptText port = item("SubjectPort", "IpPort");
        const OptText size = data.find("FileSize");
        const OptText handle_id = data.find("HandleID");
        // The two path fields are filled for every kind of event, not only renames, and either
        // spelling of the item is accepted.
        OptText old_path = data.find("OldPath");
        if (!old_path) old_path = data.find("OldObjectName");
        OptText new_path = data.find("NewPath");
        if (!new_path) new_path = data.find("NewObjectName");

        // Integer fields hold only what their columns can store: a value out of range is null.
        const std::optional<std::int32_t> event_id = event_id_text ? parse_digits_int32(*event_id_text) : std::nullopt;
        const std::optional<std::int32_t> user_port = port ? parse_decimal_int32(*port) : std::nullopt;
        const std::optional<std::int64_t> file_size = size ? parse_decimal_integer(*size) : std::nullopt;
        // Example: uid 4294967294 is above 2147483647, the largest 32-bit signed value, so the
        // field stays null and the actor of the event is found from its other fields.
        const std::optional<std::int32_t> unix_uid = data.unix_uid ? parse_digits_int32(*data.unix_uid) : std::nullopt;
        const std::optional<std::int32_t> unix_gid = data.unix_gid ? parse_digits_int32(*data.unix_gid) : std::nullopt;

        RawEventWriter raw(ctx.scratch.raw);
        // The first member tests the byte before it and needs this brace to leave out its comma.
        raw.literal("{");
        raw.member("event_id", event_id_text);
        raw.member("event_name", event_name);
        raw.member("source_type", source_type);
        raw.member("computer_name", computer_name);
        raw.member("computer_uuid", computer_uuid);
        raw.member("channel", channel);
        raw.member("provider_name", provider_name);
        raw.member("provider_guid", provider_guid);
        raw.member("version", version);
        raw.member("level", level);
        // Brings its own comma and ends in a brace, so the first item after it gets none; an event
        // without items gives an empty object.
        raw.literal(", \"parsed_fields\": {");
        for (const auto& [name, value] : data) raw.member(name, value);
        raw.literal("}}");

        // The texts first, made at once so that the long ones share one heap block; then the
        // other values, and the record in the order of kEventFields.
        std::string& unique_id = ctx.scratch.unique_id;
        // Example: source fs1, id 4663 and handle 0000a1 give "fs1_4663_{SystemTime}_0000a1". The
        // key has to come out the same on every read, because events at the watermark are read
        // again and only the key shows that they are known.
        unique_id.assign(source_name).push_back('_');
        unique_id.append(event_id_text.value_or(std::string_view("None"))).push_back('_');
        unique_id.append(*system_time).push_back('_');
        unique_id.append(handle_id.value_or(std::string_view()));
        // A handle that tells nothing apart (and a record number, which an EVTX read appends):
        // the event's own content does, the same on every read.
        if (!numbered || handle_id) {
            if (is_shared_handle(handle_id)) {
                // The choice and order of these texts are part of the key. Changing either gives
                // an event already stored another key when it is read again, and it would pass as
                // new.
                const std::array<OptText, 11> content{event_id_text, object_name, username, user_sid, domain_name,
                                                      ip, port, old_path, new_path, data.find("AccessMask"),
                                                      data.find("AccessList")};
                unique_id.push_back('#');
                unique_id.append(content_digest(content));
            }
        }
        // A named local because texts keeps a view of it; a temporary would be gone before
        // make_texts reads it. The same goes for extension and unique_id.
        const std::string action = action_type(event_id_text);

        // Starts with every field null, so a field not assigned below, such as the integer ones,
        // comes out of make_texts as null.
        std::array<OptText, kEventFields.size()> texts{};
        texts[event_field_index("unique_id")] = std::string_view(unique_id);
        texts[event_field_index("event_name")] = event_name;
        texts[event_field_index("source_system")] = std::string_view(source_name);
        texts[event_field_index("source_type")] = source_type;
        texts[event_field_index("result")] = result;
        texts[event_field_index("computer_name")] = computer_name;
        texts[event_field_index("computer_uuid")] = computer_uuid;
        texts[event_field_index("channel")] = channel;
        texts[event_field_index("provider_name")] = provider_name;
        texts[event_field_index("provider_guid")] = provider_guid;
        texts[event_field_index("event_version")] = version;
        texts[event_field_index("event_level")] = level;
        texts[event_field_index("username")] = username;
        texts[event_field_index("user_sid")] = user_sid;
        texts[event_field_index("domain_name")] = domain_name;
        // Text that is no address is left out of the column, yet it stays readable in
        // raw_event_data and still counts in the digest.
        texts[event_field_index("user_ip")] = ip && is_ip_address(*ip) ? ip : std::nullopt;
        texts[event_field_index("object_type")] = object_type;
        texts[event_field_index("object_name")] = object_name;
        texts[event_field_index("file_path")] = file_path;
        texts[event_field_index("file_extension")] = extension ? OptText(*extension) : std::nullopt;
        texts[event_field_index("action_type")] = std::string_view(action);
        texts[event_field_index("action_result")] = action_result;
        texts[event_field_index("access_mask")] = data.find("AccessMask");
        texts[event_field_index("desired_access")] = data.find("DesiredAccess");
        texts[event_field_index("old_path")] = old_path;
        texts[event_field_index("new_path")] = new_path;
        texts[event_field_index("security_descriptor")] = data.find("SecurityDescriptor");
        texts[event_field_index("handle_id")] = handle_id;
        texts[event_field_index("raw_event_data")] = raw.text();

        std::array<Value, kEventFields.size()> values;
        Value::make_texts(texts, values);
        // The values that are no text go in after make_texts, which fills the array from texts. An
        // integer that could not be parsed is not assigned and stays null.
        values[event_field_index("time_created")] = *when;
        if (event_id) values[event_field_index("event_id")] = *event_id;
        if (user_port) values[event_field_index("user_port")] = *user_port;
        if (file_size) values[event_field_index("file_size")] = static_cast<long long>(*file_size);
        if (unix_uid) values[event_field_index("unix_uid")] = *unix_uid;
        if (unix_gid) values[event_field_index("unix_gid")] = *unix_gid;

        AuditEventRecord rec;
        rec.reserve(kEventFields.size());
        // Null fields are pushed as well, so each field sits at its own index of kEventFields and
        // event_field_index finds it in any record.
        for (std::size_t i = 0; i < kEventFields.size(); ++i)
            rec.push_back(event_field_keys()[i], std::move(values[i]));
        return rec;
    } catch (const std::exception& e) {
        ctx.note(log::WARNING, "Error parsing event: {}", e.what());
        return std::nullopt;
    }
}

std::optional<Instant> AuditEventProcessor::parse_timestamp(std::string_view time_str, ReadContext& ctx) const {
    std::string error;
    std::optional<Instant> t = parse_iso_timestamp(time_str, &error);
    // Later times have no text form in the stored columns and the logs.
    static const std::int64_t kLatest = micros_from_civil(CivilTime{9999, 12, 31, 23, 59, 59, 999999});
    // An offset can cause this: the last half hour of year 9999 at -01:00 is already year 10000 in
    // UTC. Resetting t sends it down the same path as text that does not parse.
    if (t && t->micros > kLatest) {
        t.reset();
        error = "year 10000 is out of range";
    }
    if (!t) {
        std::string shown(time_str);
        // Changes only the text shown in the log; the parsing above used time_str as it came.
        if (!shown.empty() && shown.back() == 'Z') shown.replace(shown.size() - 1, 1, "+00:00");
        ctx.note(log::WARNING, "Failed to parse timestamp '{}': {}", shown, error);
    }
    return t;
}

std::unique_ptr<AuditEventProcessor> create_processor(ProcessorSettings settings) {
    return std::make_unique<AuditEventProcessor>(std::move(settings));
}

}  // namespace qv::audit
