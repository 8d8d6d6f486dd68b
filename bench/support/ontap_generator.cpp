/*
 * Writes audit log XML files of synthetic events, either drawn from a seeded generator
 * (write_ontap_audit_file) or given as a list (write_trace_file). Both work the same way: open the
 * file, gather events as text in a buffer, write it out at about 1 MiB, then close the root
 * element and flush. append_event and append_trace_event each add one Event element to that
 * buffer. The summary is filled along the way, with append_event counting the ransomware forms and
 * the writers the bytes, times and totals. A failed open, write or flush throws.
 */
#include "support/ontap_generator.h"

#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "quorvelmar/time_format.h"
#include "support/random.h"

namespace qv::bench {

namespace {

// Deleter for unique_ptr, which closes the file on a throw too. The result of fclose is dropped,
// so the writers call fflush first and check that.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

constexpr std::array<std::string_view, 8> kDepartments = {"finance", "hr", "legal", "sales",
                                                          "engineering", "marketing", "ops", "it"};
constexpr std::array<std::string_view, 12> kUsers = {"jdoe", "asmith", "mjones", "kbrown", "lwilson", "rgarcia",
                                                     "tmiller", "cdavis", "pmartin", "swhite", "nlee", "ewalker"};
constexpr std::array<std::string_view, 10> kStems = {"report", "budget_2024", "minutes", "contract", "invoice",
                                                     "presentation", "notes", "design", "backup", "summary"};
constexpr std::array<std::string_view, 10> kExtensions = {"docx", "xlsx", "pdf", "pptx", "txt",
                                                          "csv", "jpg", "msg", "zip", "vsdx"};
constexpr std::array<std::string_view, 4> kRansomExtensions = {"locked", "crypted", "encrypted", "wncry"};

struct EventKind {
    std::string_view id;
    std::string_view name;
    std::string_view access_list;
    std::string_view access_mask;
    std::string_view desired_access;
};

// The %% pairs are plain text: these strings are arguments to fmt, not format strings, so both
// signs reach the file. Renames have no entry here, as append_event puts them over the kind it
// drew.
constexpr std::array<EventKind, 5> kKinds = {{
    {"4663", "Get Object Attributes", "%%4416 %%4423 ", "81", "Read Data; List Directory; Read Attributes; "},
    {"4663", "Read Object", "%%4416 ", "1", "Read Data; List Directory; "},
    {"4663", "Write Object", "%%4417 %%4424 ", "102", "Write Data; Add File; Write Attributes; "},
    {"4656", "Open Object", "%%1537 %%4416 ", "10081", "Read Data; Read Attributes; Synchronize; "},
    {"4660", "Delete Object", "%%1537 ", "10000", "Delete; "},
}};

// Adds one event to out. ransomware and rename are independent flags, so a normal or a ransomware
// event may each be a rename or not. How many numbers are drawn depends on them, so one changed
// flag shifts the values of later events.
void append_event(std::string& out, Random& rnd, const OntapGeneratorOptions& o, std::size_t index, Instant t,
                  bool ransomware, bool rename, OntapGeneratorSummary& summary) {
    const std::size_t user_index = rnd.below(kUsers.size());
    const std::string_view user = kUsers[user_index];
    const std::string_view dept = rnd.pick(kDepartments);
    const std::string_view stem = rnd.pick(kStems);
    const std::string_view ext = rnd.pick(kExtensions);
    const EventKind& kind = kKinds[rnd.below(kKinds.size())];
    const unsigned ip_host = 10 + static_cast<unsigned>(user_index) * 7;

    std::string base = fmt::format("({});{}/{}/{}", o.volume, o.share_path, dept, user);
    std::string file = fmt::format("{}_{}.{}", stem, index % 997, ext);
    std::string object = fmt::format("{}/{}", base, file);
    // Stays empty unless the event is a rename; object is then the old name and new_object the
    // new.
    std::string new_object;
    if (ransomware) {
        // About a quarter of ransomware events concern a note. Each of the three branches raises
        // exactly one counter, so the three add up to ransomware_events.
        if (rnd.below(4) == 0) {
            object = fmt::format("{}/README_DECRYPT_{}.txt", base, index % 13);
            // A note that is renamed is put in place from a temporary name, as a rename has a new name.
            if (rename) {
                new_object = object;
                object = fmt::format("{}/README_DECRYPT_{}.tmp", base, index % 13);
            }
            ++summary.ransom_notes;
        } else if (rename) {
            new_object = fmt::format("{}.{}", object, rnd.pick(kRansomExtensions));
            ++summary.ransom_renames;
        } else {
            object = fmt::format("{}.{}", object, rnd.pick(kRansomExtensions));
            ++summary.ransom_extension_names;
        }
    } else if (rename) {
        // The new name drops the number: report_3.docx becomes report_v2.docx in the same
        // directory.
        new_object = fmt::format("{}/{}_v2.{}", base, stem, ext);
    }

    // The kind is drawn for a rename as well, but its id and name give way here and its access
    // fields go unwritten.
    const std::string_view id = rename ? std::string_view("9999") : kind.id;
    const std::string_view name = rename ? std::string_view("Rename Object") : kind.name;
    CivilTime c = civil_from_micros(t.micros);

    auto out_it = std::back_inserter(out);
    // Doubled braces are fmt's escape for the single ones around the Guid. Six digits of
    // microseconds plus 000 make a nanosecond fraction: 1500 microseconds is written .001500000Z.
    fmt::format_to(out_it,
                   "<Event><System><Provider Name=\"NetApp-Security-Auditing\" "
                   "Guid=\"{{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}}\"/><EventID>{}</EventID>"
                   "<EventName>{}</EventName><Version>101.3</Version><Source>CIFS</Source><Level>0</Level>"
                   "<Opcode>0</Opcode><Keywords>0x8020000000000000</Keywords><Result>Audit Success</Result>"
                   "<TimeCreated SystemTime=\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}000Z\"/><Correlation/>"
                   "<Channel>Security</Channel><Computer>{}/{}</Computer>"
                   "<ComputerUUID>5f1c8a2e-93d4-11ee-b2c6-00a098d7c4e1</ComputerUUID><Security/></System>",
                   id, name, c.year, c.month, c.day, c.hour, c.minute, c.second, c.micros, o.computer_name,
                   o.computer_name);
    fmt::format_to(out_it,
                   "<EventData><Data Name=\"SubjectIP\" IPVersion=\"4\">10.20.{}.{}</Data>"
                   "<Data Name=\"SubjectPort\">{}</Data>"
                   "<Data Name=\"SubjectUnix\" Uid=\"65534\" Gid=\"65534\" Local=\"false\"></Data>"
                   "<Data Name=\"SubjectUserSid\">S-1-5-21-3623811015-3361044348-30300820-{}</Data>"
                   "<Data Name=\"SubjectUserIsLocal\">false</Data>"
                   "<Data Name=\"SubjectDomainName\">CORP</Data><Data Name=\"SubjectUserName\">{}</Data>"
                   "<Data Name=\"ObjectServer\">Security</Data><Data Name=\"ObjectType\">File</Data>"
                   "<Data Name=\"HandleID\">00000000000{:03x};00;{:08x};{:08x}</Data>",
                   1 + user_index % 3, ip_host, 49152 + rnd.below(16000), 1100 + user_index, user, index % 4096,
                   static_cast<unsigned>(index), static_cast<unsigned>(rnd.next()));
    if (rename) {
        fmt::format_to(out_it,
                       "<Data Name=\"OldPath\">{}</Data><Data Name=\"NewPath\">{}</Data>"
                       "<Data Name=\"InformationRequested\">File Rename</Data>",
                       object, new_object);
    } else {
        fmt::format_to(out_it,
                       "<Data Name=\"ObjectName\">{}</Data><Data Name=\"AccessList\">{}</Data>"
                       "<Data Name=\"AccessMask\">{}</Data><Data Name=\"DesiredAccess\">{}</Data>"
                       "<Data Name=\"Attributes\">Open a non-directory; </Data>"
                       "<Data Name=\"FileSize\">{}</Data>",
                       object, kind.access_list, kind.access_mask, kind.desired_access, 1024 + rnd.below(50000000));
    }
    out += "</EventData></Event>\n";
}

// Adds one event from a given list, with no random draws, so equal input gives equal text. The
// values set first are those of a read, and the switch changes what differs.
void append_trace_event(std::string& out, const OntapGeneratorOptions& o, std::size_t index, const TraceEvent& e) {
    std::string_view id = "4663", name = "Read Object", mask = "1", desired = "Read Data; List Directory; ";
    switch (e.kind) {
        case TraceEvent::Kind::read: break;
        case TraceEvent::Kind::write:
            name = "Write Object";
            mask = "2";
            desired = "Write Data; Add File; ";
            break;
        case TraceEvent::Kind::create:
            id = "4656";
            name = "Open Object";
            mask = "100006";
            desired = "Write Data; Append Data; Synchronize; ";
            break;
        // Mask and desired access keep the read values but stay out of the file, as the rename
        // branch below writes neither.
        case TraceEvent::Kind::rename: id = "9999"; name = "Rename Object"; break;
        case TraceEvent::Kind::remove:
            id = "4660";
            name = "Delete Object";
            mask = "10000";
            desired = "Delete; ";
            break;
    }
    CivilTime c = civil_from_micros(e.time.micros);
    auto out_it = std::back_inserter(out);
    fmt::format_to(out_it,
                   "<Event><System><Provider Name=\"NetApp-Security-Auditing\" "
                   "Guid=\"{{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}}\"/><EventID>{}</EventID>"
                   "<EventName>{}</EventName><Version>101.3</Version><Source>{}</Source><Level>0</Level>"
                   "<Opcode>0</Opcode><Keywords>0x8020000000000000</Keywords><Result>Audit Success</Result>"
                   "<TimeCreated SystemTime=\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}000Z\"/><Correlation/>"
                   "<Channel>Security</Channel><Computer>{}/{}</Computer>"
                   "<ComputerUUID>5f1c8a2e-93d4-11ee-b2c6-00a098d7c4e1</ComputerUUID><Security/></System>"
                   "<EventData><Data Name=\"SubjectIP\" IPVersion=\"4\">10.30.{}.{}</Data>"
                   "<Data Name=\"SubjectUnix\" Uid=\"{}\" Gid=\"{}\" Local=\"false\"/>",
                   id, name, e.user.empty() ? "NFS" : "CIFS", c.year, c.month, c.day, c.hour, c.minute, c.second,
                   c.micros, o.computer_name, o.computer_name, (e.uid >> 8) & 255, e.uid & 255, e.uid, e.uid);
    // An NFS event has the uid alone, with no domain or user name element.
    if (!e.user.empty())
        fmt::format_to(out_it,
                       "<Data Name=\"SubjectDomainName\">CORP</Data><Data Name=\"SubjectUserName\">{}</Data>",
                       e.user);
    fmt::format_to(out_it, "<Data Name=\"ObjectType\">File</Data><Data Name=\"HandleID\">{:016x};00</Data>",
                   index);
    if (e.kind == TraceEvent::Kind::rename) {
        // Numbered arguments, since the volume is used twice and fmt does not allow numbered and
        // automatic fields in one string.
        fmt::format_to(out_it, "<Data Name=\"OldPath\">({0});{1}</Data><Data Name=\"NewPath\">({0});{2}</Data>",
                       o.volume, e.path, e.new_path);
    } else {
        fmt::format_to(out_it,
                       "<Data Name=\"ObjectName\">({});{}</Data><Data Name=\"AccessMask\">{}</Data>"
                       "<Data Name=\"DesiredAccess\">{}</Data>",
                       o.volume, e.path, mask, desired);
    }
    out += "</EventData></Event>\n";
}

}  // namespace

// Writes events in the order given. Of options, only volume and computer_name are used, and the
// summary's ransomware counters are not touched.
OntapGeneratorSummary write_trace_file(const std::string& path, const std::vector<TraceEvent>& events,
                                       const OntapGeneratorOptions& options) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
    if (!f) throw std::runtime_error("cannot create " + path);
    OntapGeneratorSummary summary;
    std::string buf = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<Events xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\">\n";
    // bytes grows only after a full write. A short one throws and leaves the part already written
    // on disk.
    auto flush = [&] {
        if (!buf.empty() && std::fwrite(buf.data(), 1, buf.size(), f.get()) != buf.size())
            throw std::runtime_error("cannot write " + path);
        summary.bytes += buf.size();
        buf.clear();
    };
    for (std::size_t i = 0; i < events.size(); ++i) {
        append_trace_event(buf, options, i, events[i]);
        if (buf.size() >= (1 << 20)) flush();
    }
    buf += "</Events>\n";
    flush();
    // fwrite may leave data in stdio's buffer; flushing here brings out a late error such as a
    // full disk.
    if (std::fflush(f.get()) != 0) throw std::runtime_error("cannot write " + path);
    summary.events = events.size();
    if (!events.empty()) {
        // Front and back are taken as they are, so these are the earliest and latest times only if
        // the list is in time order.
        summary.first_time = events.front().time;
        summary.last_time = events.back().time;
    }
    return summary;
}

OntapGeneratorSummary write_ontap_audit_file(const std::string& path, const OntapGeneratorOptions& options) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
    if (!f) throw std::runtime_error("cannot create " + path);
    OntapGeneratorSummary summary;
    Random rnd(options.seed);
    // A step below 1 is raised to 1, so times strictly increase.
    const std::int64_t step = options.time_step_micros < 1 ? 1 : options.time_step_micros;

    std::string buf;
    buf.reserve(1 << 20);
    auto flush = [&] {
        if (!buf.empty() && std::fwrite(buf.data(), 1, buf.size(), f.get()) != buf.size())
            throw std::runtime_error("cannot write " + path);
        summary.bytes += buf.size();
        buf.clear();
    };

    buf += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<Events xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\">\n";
    for (std::size_t i = 0; i < options.event_count; ++i) {
        Instant t{options.time_base.micros + static_cast<std::int64_t>(i) * step};
        // With a fraction of 0, && skips the draw, so the generator's sequence differs from that
        // of a small fraction that marks no event.
        bool ransomware = options.ransomware_fraction > 0 && rnd.unit() < options.ransomware_fraction;
        bool rename = options.rename_fraction > 0 && rnd.unit() < options.rename_fraction;
        append_event(buf, rnd, options, i, t, ransomware, rename, summary);
        if (ransomware) ++summary.ransomware_events;
        if (i == 0) summary.first_time = t;
        summary.last_time = t;
        // Flushes 4096 bytes early so that an event of up to that size fits the reserved buffer
        // without a reallocation.
        if (buf.size() >= (1 << 20) - 4096) flush();
    }
    buf += "</Events>\n";
    flush();
    if (std::fflush(f.get()) != 0) throw std::runtime_error("cannot write " + path);
    summary.events = options.event_count;
    return summary;
}

}  // namespace qv::bench
