// The collector's per-file reader: a grown file read from its last complete event gives exactly
// what a full read gives, over many random cut points of a generated file (cuts inside an event
// and inside multi-byte characters, shrunk and rewritten files, changed earlier bytes); the same
// for EVTX files read on after their last record.

#include "file_reads.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvelmar/time_format.h"
#include "support/evtx_writer.h"
#include "support/temp_dir.h"

namespace {

using qv::Instant;
using qv::Json;
using qv::audit::AuditEventProcessor;
using qv::collector::FileOutcome;
using qv::collector::kept_of;
using qv::collector::read_audit_file;

constexpr std::int64_t kBase = 1'700'000'000'000'000;  // micros

std::string event_xml(int i) {
    const qv::CivilTime c = qv::civil_from_micros(kBase + i * 1'000'000LL);
    const std::string time = i % 13 == 7 ? std::string("not a time")
                                         : fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day,
                                                       c.hour, c.minute, c.second);
    return fmt::format(
        "<Event><System><EventID>4663</EventID><EventName>Read Object</EventName><Source>CIFS</Source>"
        "<TimeCreated SystemTime=\"{}\"/><Computer>svm1</Computer></System><EventData>"
        "<Data Name=\"SubjectUserName\">пользователь_{}</Data>"
        "<Data Name=\"ObjectName\">(vol1);/share/дело_ü_€_𝄞_{}.{}</Data><Data Name=\"HandleID\">h{}</Data>"
        "</EventData></Event>\n",
        time, i, i, i % 5 == 0 ? "crypted" : "docx", i);
}

const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Events xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\">\n";
const std::string kClose = "</Events>\n";

// Replaces the content in place: the same inode, as a filer appending to its active file.
void write_in_place(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

void expect_same(const FileOutcome& a, const FileOutcome& b) {
    EXPECT_EQ(a.read.well_formed, b.read.well_formed);
    EXPECT_EQ(a.read.new_events, b.read.new_events);
    EXPECT_EQ(a.read.skipped, b.read.skipped);
    ASSERT_EQ(a.read.events.size(), b.read.events.size());
    for (std::size_t i = 0; i < a.read.events.size(); ++i) EXPECT_EQ(a.read.events[i], b.read.events[i]) << i;
    EXPECT_EQ(a.read.threats, b.read.threats);
    ASSERT_EQ(a.read.lines.size(), b.read.lines.size());
    for (std::size_t i = 0; i < a.read.lines.size(); ++i) {
        EXPECT_EQ(a.read.lines[i].level, b.read.lines[i].level) << i;
        EXPECT_EQ(a.read.lines[i].message, b.read.lines[i].message) << i;
    }
}

TEST(GrownFileRead, GivesWhatAFullReadGivesAtEveryKindOfCut) {
    AuditEventProcessor processor(qv::audit::ProcessorSettings::parse(Json{{"processing", {{"log_level", "INFO"}}},
                                       {"threat_detection", {{"file_extension_monitoring", {"crypted"}}}}}));
    qv::test::TempDir dir("qv-grown-read");
    const std::string path = (dir.path() / "audit_svm1_last.xml").string();
    constexpr int kEvents = 40;
    std::vector<std::string> events;
    for (int i = 0; i < kEvents; ++i) events.push_back(event_xml(i));
    auto document = [&](int from, int to) {
        std::string out;
        for (int i = from; i < to; ++i) out += events[i];
        return out;
    };

    std::mt19937 random(20261218);
    int resumed = 0, cut_inside = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const int k = std::uniform_int_distribution<int>(0, kEvents - 1)(random);
        const int m = std::uniform_int_distribution<int>(k, kEvents)(random);
        const std::string first = kHead + document(0, k) + kClose;
        write_in_place(path, first);
        const FileOutcome earlier = read_audit_file(processor, path, "src", Instant{kBase - 1}, nullptr);
        ASSERT_TRUE(earlier.read.well_formed);
        auto kept = kept_of(earlier, Instant{kBase - 1});
        ASSERT_TRUE(kept.has_value());
        // All its new events stored: the watermark is the newest of them.
        Instant watermark{kBase - 1};
        for (const auto& e : earlier.read.events) watermark = std::max(watermark, e.get("time_created").as_instant());

        std::string second = kHead + document(0, m);
        const int kind = std::uniform_int_distribution<int>(0, 9)(random);
        if (kind < 3 && m < kEvents) {
            // The filer is in the middle of the next event: any byte, multi-byte characters included.
            second += events[m].substr(0, std::uniform_int_distribution<std::size_t>(1, events[m].size() - 1)(random));
            ++cut_inside;
        } else {
            second += kClose;
        }
        if (kind == 3) second = kHead + document(0, k / 2) + kClose;  // shrunk: rewritten shorter
        if (kind == 4 && k > 0) {
            // An earlier byte changed: the handle of the event just before the cut.
            const std::size_t at = second.find(fmt::format(">h{}<", k - 1));
            ASSERT_NE(at, std::string::npos);
            second[at + 1] = 'H';
        }
        write_in_place(path, second);

        // A resumed read takes every event after the point as new; in a file written in time order
        // those are the events a full read finds after the last one stored.
        const FileOutcome grown = read_audit_file(processor, path, "src", watermark, &*kept);
        const FileOutcome full = read_audit_file(processor, path, "src", grown.resumed ? Instant{watermark.micros + 1} : watermark, nullptr);
        expect_same(grown, full);
        if (grown.resumed) ++resumed;
        // Resumed only where the bytes before the cut are those that were read.
        if (kind == 3 || kind == 4) {
            EXPECT_FALSE(grown.resumed);
        }
        if (HasFailure()) return;
    }
    EXPECT_GT(resumed, 100);
    EXPECT_GT(cut_inside, 30);
}

TEST(GrownFileRead, KeepsAnOpenFilesPointAndNothingOfAnUnreadableOne) {
    AuditEventProcessor processor(qv::audit::ProcessorSettings::parse(Json::object()));
    qv::test::TempDir dir("qv-grown-keep");
    const std::string path = (dir.path() / "a.xml").string();
    // Still being written: its complete event, and the point after it.
    write_in_place(path, kHead + event_xml(1) + "<Event><System>");
    auto open = kept_of(read_audit_file(processor, path, "src", Instant{kBase - 1}, nullptr), Instant{kBase - 1});
    ASSERT_TRUE(open);
    EXPECT_EQ(open->readable, 1u);
    ASSERT_TRUE(open->resume);
    EXPECT_EQ(open->resume->offset, static_cast<std::int64_t>((kHead + event_xml(1)).size() - 1));
    write_in_place(path, "\x01 not a document");
    EXPECT_FALSE(kept_of(read_audit_file(processor, path, "src", Instant{kBase - 1}, nullptr), Instant{kBase - 1}));
    write_in_place(path, kHead + event_xml(1) + kClose);
    const FileOutcome ok = read_audit_file(processor, path, "src", Instant{kBase - 1}, nullptr);
    auto kept = kept_of(ok, Instant{kBase - 1});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->readable, 1u);
    ASSERT_TRUE(kept->resume);
    EXPECT_EQ(kept->resume->prefix, kHead.substr(0, kHead.size() - 1));
    EXPECT_FALSE(kept_of(FileOutcome{}, Instant{kBase}));
}

// EVTX: the file grows by records added to its last chunk (the size unchanged) or by new chunks.
std::vector<qv::test::EvtxNode> evtx_events(int count) {
    std::string xml = kHead;
    for (int i = 0; i < count; ++i) xml += event_xml(i);
    return qv::test::evtx_events_from_xml(xml + kClose, qv::test::kEvtxOntapNamespace);
}

std::uint64_t written(int i, int shift = 0) {
    return qv::test::EvtxValue::filetime_of_unix_micros(kBase + (i + shift) * 1'000'000LL).number;
}

TEST(GrownEvtxRead, GivesWhatAFullReadGivesAndResumesOnlyAnAppendedFile) {
    AuditEventProcessor processor(qv::audit::ProcessorSettings::parse(Json{{"processing", {{"log_level", "INFO"}}},
                                       {"threat_detection", {{"file_extension_monitoring", {"crypted"}}}}}));
    qv::test::TempDir dir("qv-grown-evtx");
    const std::string path = (dir.path() / "audit_svm1_last.evtx").string();
    constexpr int kEvents = 700;  // several chunks
    const std::vector<qv::test::EvtxNode> events = evtx_events(kEvents);
    enum Kind { appended, rewritten, shrunk, changed_record };
    std::mt19937 random(20261219);
    int resumed = 0, same_size = 0, new_chunk = 0;
    for (int round = 0; round < 48; ++round) {
        SCOPED_TRACE(round);
        const Kind kind = static_cast<Kind>(round % 4);
        const int k = std::uniform_int_distribution<int>(1, kEvents - 1)(random);
        const int m = std::uniform_int_distribution<int>(k + 1, std::min(kEvents, k + (round % 8 < 4 ? 20 : 400)))(random);
        qv::test::EvtxWriter writer({.first_record_id = 1, .dirty = true});
        for (int i = 0; i < k; ++i) writer.add(events[i], written(i));
        const std::string before = writer.bytes();
        write_in_place(path, before);
        const FileOutcome earlier = read_audit_file(processor, path, "src", Instant{kBase - 1}, nullptr, 2);
        ASSERT_TRUE(earlier.read.well_formed);
        auto kept = kept_of(earlier, Instant{kBase - 1});
        ASSERT_TRUE(kept && kept->evtx_resume);
        EXPECT_EQ(kept->evtx_resume->last_record_id, static_cast<std::uint64_t>(k));
        Instant watermark{kBase - 1};
        for (const auto& e : earlier.read.events) watermark = std::max(watermark, e.get("time_created").as_instant());

        std::string after;
        if (kind == appended || kind == changed_record) {
            for (int i = k; i < m; ++i) writer.add(events[i], written(i));
            after = writer.bytes();
            if (kind == changed_record) after[writer.record_offset(k - 1) + 30] ^= 0x01;  // a byte of the last record read
        } else {
            // Another file in the same inode: other record times, more records, or fewer.
            qv::test::EvtxWriter other({.first_record_id = 1, .dirty = true});
            const int count = kind == rewritten ? m : std::max(1, k / 2);
            for (int i = 0; i < count; ++i) other.add(events[i], written(i, kind == rewritten ? 1 : 0));
            after = other.bytes();
        }
        if (after.size() == before.size()) ++same_size;
        else ++new_chunk;
        write_in_place(path, after);

        const FileOutcome grown = read_audit_file(processor, path, "src", watermark, &*kept, 2);
        const FileOutcome full = read_audit_file(processor, path, "src", grown.resumed ? Instant{watermark.micros + 1} : watermark, nullptr, 1);
        expect_same(grown, full);
        EXPECT_EQ(grown.resumed, kind == appended);
        if (grown.resumed) ++resumed;
        // What is kept of the resumed read resumes after its own last record.
        if (kind == appended) {
            ASSERT_TRUE(grown.evtx_resume);
            EXPECT_EQ(grown.evtx_resume->last_record_id, static_cast<std::uint64_t>(m));
        }
        if (HasFailure()) return;
    }
    EXPECT_EQ(resumed, 12);
    EXPECT_GT(same_size, 5);
    EXPECT_GT(new_chunk, 5);
}

TEST(GrownEvtxRead, ADamagedFileIsKeptButNeverResumed) {
    AuditEventProcessor processor(qv::audit::ProcessorSettings::parse(Json::object()));
    qv::test::TempDir dir("qv-grown-evtx-damaged");
    const std::string path = (dir.path() / "a.evtx").string();
    qv::test::EvtxWriter writer;
    const std::vector<qv::test::EvtxNode> events = evtx_events(20);
    for (int i = 0; i < 10; ++i) writer.add(events[i], written(i));
    std::string bytes = writer.bytes();
    bytes[writer.record_offset(4)] = 'X';  // a record signature: that record is corrupt
    write_in_place(path, bytes);
    const FileOutcome damaged = read_audit_file(processor, path, "src", Instant{kBase - 1}, nullptr);
    EXPECT_FALSE(damaged.evtx_resume);
    auto kept = kept_of(damaged, Instant{kBase - 1});
    ASSERT_TRUE(kept);  // unchanged, it is not read again: its lines are replayed
    EXPECT_FALSE(kept->evtx_resume);
    bool warned = false;
    for (const auto& [level, message] : kept->lines) warned |= message.find("corrupt or recovered EVTX records") != std::string::npos;
    EXPECT_TRUE(warned);
}

}  // namespace
