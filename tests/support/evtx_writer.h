#pragma once
// A small writer of EVTX files (Windows XML Event Log), for tests and benchmarks: the file header,
// 64 KiB chunks with their header and event-records CRC32 checksums, and one record per event in
// binary XML. An event's element structure goes into a template defined once per chunk (at its
// first use there) and referenced by later records of that chunk; attribute values and texts are
// the template instance's substitution values. Element and attribute names are stored once per
// chunk and referenced by offset afterwards. The attribute "xmlns" is part of the template, as
// Windows writes it. Values are optional substitutions and an empty string is a null value, as
// Windows writes them: libevtx then leaves the empty attribute (or the item with only that value)
// out of its rendering, where a zero-length string would make it refuse the record.
//
//   qv::test::EvtxWriter w;
//   w.add(qv::test::evtx_events_from_xml(xml, qv::test::kEvtxOntapNamespace)[0]);
//   w.write_file(path);
//
// Records get increasing identifiers from `first_record_id`. The file is laid out on every
// bytes()/write_file(), so a writer can write a file, take more events and write the grown file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::test {

inline constexpr std::string_view kEvtxOntapNamespace = "http://schemas.netapp.com/events/event";
inline constexpr std::string_view kEvtxWindowsNamespace = "http://schemas.microsoft.com/win/2004/08/events/event";

struct EvtxNode;

// One substitution value of a template instance.
struct EvtxValue {
    enum class Type : std::uint8_t {
        null = 0x00,
        string = 0x01,
        uint8 = 0x04,
        uint16 = 0x06,
        uint32 = 0x08,
        uint64 = 0x0a,
        filetime = 0x11,
        hex64 = 0x15,
        binxml = 0x21,
    };
    Type type = Type::null;
    std::string text;         // string: UTF-8, stored as UTF-16LE
    std::uint64_t number = 0;  // the integer types and filetime (100 ns since 1601-01-01 UTC)
    // binxml: an element written as binary XML of its own, without a template (names inline,
    // attribute values and the text as value texts), rendered in place of the substitution.
    std::shared_ptr<const EvtxNode> xml;

    static EvtxValue string(std::string_view s) { return {Type::string, std::string(s), 0, nullptr}; }
    static EvtxValue integer(Type t, std::uint64_t n) { return {t, {}, n, nullptr}; }
    static EvtxValue binary_xml(EvtxNode element);
    // FILETIME of a Unix time in microseconds.
    static EvtxValue filetime_of_unix_micros(std::int64_t micros);
};

// One element: attributes, an optional text (before the children) and child elements.
struct EvtxNode {
    std::string name;
    std::vector<std::pair<std::string, EvtxValue>> attributes;
    std::optional<EvtxValue> text;
    std::vector<EvtxNode> children;

    EvtxNode& child(std::string n) { return children.emplace_back(EvtxNode{std::move(n), {}, {}, {}}); }
    EvtxNode& attr(std::string n, EvtxValue v) {
        attributes.emplace_back(std::move(n), std::move(v));
        return *this;
    }
};

struct EvtxWriterOptions {
    std::uint64_t first_record_id = 1;
    // File flag "is dirty": set while the log is being written.
    bool dirty = false;
};

class EvtxWriter {
public:
    explicit EvtxWriter(EvtxWriterOptions options = {});

    // Appends `event` as the next record; `written` is the record's FILETIME (0: now). Returns the
    // record identifier. Throws std::length_error for an event too large for one chunk.
    std::uint64_t add(const EvtxNode& event, std::uint64_t written = 0);

    std::string bytes() const;
    // Writes bytes() to `path`, replacing it. Throws std::runtime_error.
    void write_file(const std::filesystem::path& path) const;

    std::size_t record_count() const { return records_.size(); }
    std::size_t chunk_count() const { return chunks_.size(); }
    // File offsets in bytes() of record `index` (0-based) and of chunk `index`.
    std::size_t record_offset(std::size_t index) const;
    static std::size_t chunk_offset(std::size_t index) { return 4096 + index * 65536; }
    void set_dirty(bool dirty) { options_.dirty = dirty; }

private:
    struct Chunk {
        std::string data;  // 65536 bytes
        std::uint32_t free = 512;
        std::uint32_t last_record = 0;
        std::uint64_t first_id = 0, last_id = 0;
        std::map<std::string, std::uint32_t, std::less<>> names;
        std::map<std::string, std::uint32_t, std::less<>> templates;
    };
    bool try_add(Chunk& chunk, const EvtxNode& event, std::uint64_t id, std::uint64_t written);

    EvtxWriterOptions options_;
    std::vector<Chunk> chunks_;
    std::vector<std::pair<std::size_t, std::uint32_t>> records_;  // chunk index, offset in chunk
    std::uint64_t next_id_;
};

// The Event elements below the root of an XML document (whose root may be an Event itself) as
// nodes: attributes without namespace and texts as strings, except that a SystemTime attribute that
// parses as an ISO 8601 time becomes a FILETIME and an EventID text of plain decimal digits a
// UInt16. The Event element gets xmlns = `ns` (none when empty). Throws std::runtime_error when the
// document does not parse.
std::vector<EvtxNode> evtx_events_from_xml(std::string_view xml, std::string_view ns);

// CRC-32 of RFC 1952 (initial value 0), as EVTX checksums use.
std::uint32_t evtx_crc32(std::string_view data, std::uint32_t crc = 0);

}  // namespace qv::test
