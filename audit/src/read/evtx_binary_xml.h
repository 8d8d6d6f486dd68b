#pragma once
// Decoder of the binary XML of EVTX event records into event trees, one chunk at a time. Names and
// template definitions are stored once per chunk and referenced by their offset in it, so the
// decoder keeps what it has read of them until it is given the next chunk.
//
// Values become text as libevtx renders them: FILETIME in ISO 8601 with nine fraction digits and
// "Z", integers in decimal, HexInt32/64 as "0x" and hex digits, GUIDs in braces, SIDs as "S-1-...".
// An optional substitution without a value leaves out its attribute, and an element whose only
// content it is, as Windows and libevtx render them. Strings end at their first NUL; a lone
// surrogate becomes U+FFFD.
//
// Outside input: every offset and size is checked against the chunk, nesting is bounded, and what
// one record may expand to is bounded; a record that breaks any of this throws EvtxDecodeError.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quorvelmar/audit/read/audit_xml.h"

namespace qv::audit {

class EvtxDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EvtxBinaryXml {
public:
    // The next chunk: `data` (the chunk's bytes as read, at most 64 KiB) must stay valid until the
    // next call. Names and templates of the previous chunk are forgotten.
    void set_chunk(std::string_view data);

    // Decodes the binary XML at [begin, end) of the chunk (a record's event data) into `out`,
    // cleared first. The tree refers to names kept here: it is valid until the next set_chunk.
    // Throws EvtxDecodeError when the record cannot be decoded.
    void decode(std::size_t begin, std::size_t end, EventTreeBuilder& out);

    struct Value {
        std::uint8_t type = 0;
        std::uint32_t begin = 0;  // offset in the chunk
        std::uint32_t size = 0;
    };
    struct Cursor {
        std::size_t pos;
        std::size_t end;
    };
    struct PendingAttr {
        std::string_view name;
        std::size_t begin, len;  // in attr_text_
    };
    struct Prefix {
        std::string_view prefix;
        std::string_view uri;
        std::size_t depth;
    };

private:
    using Values = const std::vector<Value>*;

    std::string_view name_at(std::uint32_t offset);
    std::string_view read_name(Cursor& c);
    std::string_view intern(std::string_view s);
    void fragment(Cursor& c, Values values, int nesting, std::string_view default_uri);
    void template_instance(Cursor& c, int nesting, std::string_view default_uri);
    void element(Cursor& c, Values values, int nesting, std::string_view default_uri);
    // Appends the value pieces that follow at `c` (texts, references, substitutions other than
    // binary XML) to `out`. Returns whether any piece had a value.
    bool value_pieces(Cursor& c, Values values, std::string& out);
    void render_value(const Value& v, std::string& out);
    void skip_processing_instruction(Cursor& c);
    void counted_text(Cursor& c, std::size_t header, std::string& out);
    void spend(std::size_t bytes);

    std::string_view chunk_;
    std::unordered_map<std::uint32_t, std::string_view> names_;
    // Names and namespace URIs of every chunk read, interned: trees refer to them.
    std::unordered_set<std::string> interned_;
    std::vector<std::vector<Value>> value_stack_;
    std::vector<Prefix> prefixes_;
    std::vector<PendingAttr> attrs_;
    std::string attr_text_;
    std::string text_;
    EventTreeBuilder* out_ = nullptr;
    std::size_t spent_ = 0;
};

}  // namespace qv::audit
