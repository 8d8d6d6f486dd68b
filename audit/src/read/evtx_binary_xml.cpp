/*
 * Decodes one binary XML record from an EVTX chunk into an event tree, passing elements,
 * attributes and text to an EventTreeBuilder. set_chunk must come first, because record ranges,
 * names and template definitions are all offsets into that chunk. decode starts the recursion:
 * fragment dispatches on tokens, template_instance reads a value table and runs the template body
 * against it, element resolves namespaces and reads children, and value_pieces and render_value
 * produce text. These methods share scratch buffers, a prefix stack and an expansion budget, so
 * one object decodes one record at a time. Malformed input is reported by throwing
 * EvtxDecodeError.
 */
#include "evtx_binary_xml.h"

#include "little_endian.h"

#include <array>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"

namespace qv::audit {

namespace {

// Binary XML tokens; 0x40 set on a token means "more follows" (attributes, value data).
constexpr std::uint8_t kEndOfFile = 0x00;
constexpr std::uint8_t kOpenStart = 0x01;
constexpr std::uint8_t kCloseStart = 0x02;
constexpr std::uint8_t kCloseEmpty = 0x03;
constexpr std::uint8_t kEndElement = 0x04;
constexpr std::uint8_t kValue = 0x05;
constexpr std::uint8_t kAttribute = 0x06;
constexpr std::uint8_t kCData = 0x07;
constexpr std::uint8_t kCharRef = 0x08;
constexpr std::uint8_t kEntityRef = 0x09;
constexpr std::uint8_t kPITarget = 0x0a;
constexpr std::uint8_t kPIData = 0x0b;
constexpr std::uint8_t kTemplateInstance = 0x0c;
constexpr std::uint8_t kNormalSubstitution = 0x0d;
constexpr std::uint8_t kOptionalSubstitution = 0x0e;
constexpr std::uint8_t kFragmentHeader = 0x0f;
constexpr std::uint8_t kMore = 0x40;

// Value types.
constexpr std::uint8_t kNull = 0x00;
constexpr std::uint8_t kString = 0x01;
constexpr std::uint8_t kAnsiString = 0x02;
constexpr std::uint8_t kInt8 = 0x03;
constexpr std::uint8_t kUInt8 = 0x04;
constexpr std::uint8_t kInt16 = 0x05;
constexpr std::uint8_t kUInt16 = 0x06;
constexpr std::uint8_t kInt32 = 0x07;
constexpr std::uint8_t kUInt32 = 0x08;
constexpr std::uint8_t kInt64 = 0x09;
constexpr std::uint8_t kUInt64 = 0x0a;
constexpr std::uint8_t kReal32 = 0x0b;
constexpr std::uint8_t kReal64 = 0x0c;
constexpr std::uint8_t kBool = 0x0d;
constexpr std::uint8_t kBinary = 0x0e;
constexpr std::uint8_t kGuid = 0x0f;
constexpr std::uint8_t kSizeT = 0x10;
constexpr std::uint8_t kFiletime = 0x11;
constexpr std::uint8_t kSystemtime = 0x12;
constexpr std::uint8_t kSid = 0x13;
constexpr std::uint8_t kHexInt32 = 0x14;
constexpr std::uint8_t kHexInt64 = 0x15;
constexpr std::uint8_t kBinXml = 0x21;
// A flag rather than a type: it is combined with an item type, so 0x86 is an array of kUInt16.
// render_value masks it off before choosing a format.
constexpr std::uint8_t kArray = 0x80;

// Also sizes value_stack_. Since a value can hold substitutions only through a template instance
// of its own, this bounds recursion through values, and a template that instantiates itself ends
// in an error.
constexpr int kMaxNesting = 8;        // template instances within values within ...
constexpr std::size_t kMaxDepth = 256;  // element depth
// What one record may expand to (texts, values, nodes): templates used by values of templates
// could otherwise multiply a 64 KiB chunk into gigabytes.
constexpr std::size_t kMaxExpansion = 16u << 20;
// Charged for each element opened, so that elements without any text still use up the budget.
constexpr std::size_t kNodeCost = 64;
// Checked only between chunks, so the set may grow past this number while one chunk is being read.
constexpr std::size_t kMaxInterned = 1u << 16;

[[noreturn]] void fail(const char* what, std::size_t at) {
    throw EvtxDecodeError(fmt::format("{} at chunk offset {}", what, at));
}

// UTF-16LE code units at p to UTF-8, up to the first NUL.
void utf16_to_utf8(const char* p, std::size_t units, std::string& out) {
    // A valid surrogate pair becomes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = U+1F600. A surrogate without its partner becomes U+FFFD, so the output never carries
    // an encoded surrogate.
    for (std::size_t i = 0; i < units; ++i) {
        char32_t u = le16(p + 2 * i);
        if (u == 0) return;
        if (u < 0x80) {
            out.push_back(static_cast<char>(u));
            continue;
        }
        if (u >= 0xd800 && u <= 0xdbff && i + 1 < units) {
            const char32_t low = le16(p + 2 * (i + 1));
            if (low >= 0xdc00 && low <= 0xdfff) {
                append_utf8(out, 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00));
                ++i;
                continue;
            }
        }
        if (u >= 0xd800 && u <= 0xdfff) u = 0xfffd;
        append_utf8(out, u);
    }
}

// ANSI (taken as Latin-1) bytes at p to UTF-8, up to the first NUL.
void ansi_to_utf8(const char* p, std::size_t n, std::string& out) {
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended: 0xE9 must
    // become U+00E9, not a huge code point.
    for (std::size_t i = 0; i < n && p[i] != '\0'; ++i) append_utf8(out, static_cast<unsigned char>(p[i]));
}

template <typename T>
void put_number(std::string& out, T v) {
    // A 64-bit integer needs at most 20 characters, sign included, so to_chars cannot run out of
    // room and its error code is not looked at.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Writes exactly `digits` digits, highest first, padding with zeros: 0x1f with 4 digits gives
// "001f". Bits above the requested digits are dropped.
void put_hex(std::string& out, std::uint64_t v, int digits, bool upper) {
    static constexpr char kLower[] = "0123456789abcdef";
    static constexpr char kUpper[] = "0123456789ABCDEF";
    const char* d = upper ? kUpper : kLower;
    for (int i = digits - 1; i >= 0; --i) out.push_back(d[(v >> (4 * i)) & 0xf]);
}

// Formats a count of 100 ns ticks since 1601 with nine decimals. Only whole seconds go through the
// calendar conversion; the seven-digit remainder is printed directly, since microseconds would
// lose its last digit. 116444736000000000 gives 1970-01-01T00:00:00.000000000Z. Even the largest
// 64-bit count is about 1.8e12 seconds, so the multiplication by a million fits in 64 bits.
void put_filetime(std::string& out, std::uint64_t ft) {
    constexpr std::uint64_t kPerSecond = 10000000;
    constexpr std::int64_t kSecondsTo1970 = 11644473600;  // 1601-01-01 to 1970-01-01
    const auto seconds = static_cast<std::int64_t>(ft / kPerSecond) - kSecondsTo1970;
    const CivilTime c = civil_from_micros(seconds * 1'000'000);
    out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:07}00Z", c.year, c.month, c.day, c.hour, c.minute,
                       c.second, ft % kPerSecond);
}

// An empty result means the name is not one of the five entities known here; value_pieces turns
// that into an error.
std::string_view predefined_entity(std::string_view name) {
    if (name == "amp") return "&";
    if (name == "lt") return "<";
    if (name == "gt") return ">";
    if (name == "quot") return "\"";
    if (name == "apos") return "'";
    return {};
}

// Tells which tokens value_pieces accepts. The two switches must agree: a token added only here
// would reach its failing default branch.
bool is_value_piece(std::uint8_t t) {
    switch (t & ~kMore) {
        case kValue:
        case kCharRef:
        case kEntityRef:
        case kNormalSubstitution:
        case kOptionalSubstitution:
        case kCData: return true;
        default: return false;
    }
}

}  // namespace

void EvtxBinaryXml::set_chunk(std::string_view data) {
    chunk_ = data;
    // Cached names are keyed by chunk offset, so they mean nothing in another chunk. They also
    // view strings held by interned_, so they have to be gone whenever that set is cleared.
    names_.clear();
    if (interned_.size() > kMaxInterned) interned_.clear();
}

// Returns a view of the stored copy, the same one for equal strings. The view outlives the scratch
// buffer the text came from, but not a later set_chunk that clears the set.
std::string_view EvtxBinaryXml::intern(std::string_view s) {
    return *interned_.emplace(s).first;
}

// Reads the name record at a chunk offset: an 8-byte header whose last two bytes count the UTF-16
// units, then the units. The result is cached only after every check has passed, so repeated
// references to a name cost one lookup. Sizes are compared by subtracting from the chunk size,
// which cannot wrap as adding to the offset might.
std::string_view EvtxBinaryXml::name_at(std::uint32_t offset) {
    if (auto it = names_.find(offset); it != names_.end()) return it->second;
    if (offset > chunk_.size() || chunk_.size() - offset < 8) fail("name outside the chunk", offset);
    const std::size_t units = le16(chunk_.data() + offset + 6);
    if (units == 0) fail("empty name", offset);
    if ((chunk_.size() - offset - 8) / 2 < units) fail("name past the chunk", offset);
    std::string name;
    utf16_to_utf8(chunk_.data() + offset + 8, units, name);
    if (name.empty()) fail("empty name", offset);
    const std::string_view kept = intern(name);
    names_.emplace(offset, kept);
    return kept;
}

// A name reference at `c`: an offset in the chunk, the name itself following when it points just
// past the reference.
std::string_view EvtxBinaryXml::read_name(Cursor& c) {
    // Charged even when the name is cached, so a long run of references still counts against the
    // budget.
    spend(8);
    if (c.end - c.pos < 4) fail("name reference past the end", c.pos);
    const std::uint32_t offset = le32(chunk_.data() + c.pos);
    c.pos += 4;
    const std::string_view name = name_at(offset);
    // The record sits inline, so the cursor must step over it: header, units and a two-byte
    // terminator. A name of 5 units takes 8 + 10 + 2 = 20 bytes. When the offset points elsewhere,
    // only the 4-byte reference is consumed.
    if (offset == c.pos) {
        const std::size_t size = 8 + 2 * std::size_t{le16(chunk_.data() + offset + 6)} + 2;
        if (c.end - c.pos < size) fail("name past the end", c.pos);
        c.pos += size;
    }
    return name;
}

// A token whose last two bytes of `header` count the UTF-16 units that follow it.
void EvtxBinaryXml::counted_text(Cursor& c, std::size_t header, std::string& out) {
    if (c.end - c.pos < header) fail("text past the end", c.pos);
    const std::size_t units = le16(chunk_.data() + c.pos + header - 2);
    if ((c.end - c.pos - header) / 2 < units) fail("text past the end", c.pos);
    // Conversion stops at a NUL, but the cursor moves past the full count, so the next token is
    // found either way.
    utf16_to_utf8(chunk_.data() + c.pos + header, units, out);
    c.pos += header + 2 * units;
}

// Processing instructions are not part of an event's tree: passed over.
void EvtxBinaryXml::skip_processing_instruction(Cursor& c) {
    // A target token carries a name reference, while a data token carries a 16-bit unit count and
    // that many units. Callers have already checked that the token byte itself is inside the
    // range.
    if ((static_cast<std::uint8_t>(chunk_[c.pos]) & ~kMore) == kPITarget) {
        ++c.pos;
        read_name(c);
        return;
    }
    if (c.end - c.pos < 3) fail("processing instruction past the end", c.pos);
    const std::size_t size = 3 + 2 * std::size_t{le16(chunk_.data() + c.pos + 1)};
    if (c.end - c.pos < size) fail("processing instruction past the end", c.pos);
    c.pos += size;
}

// Adds to the running total of the current record, which decode sets back to zero. The total is
// not tied to one place in the chunk, so the error reports offset 0.
void EvtxBinaryXml::spend(std::size_t bytes) {
    spent_ += bytes;
    if (spent_ > kMaxExpansion) fail("record expands beyond its bound", 0);
}

// Decodes the bytes from begin up to end, both chunk offsets. The builder is cleared first; if
// decoding throws, it keeps whatever was added up to then. An empty range gives an empty tree, not
// an error.
void EvtxBinaryXml::decode(std::size_t begin, std::size_t end, EventTreeBuilder& out) {
    if (begin > end || end > chunk_.size()) fail("record outside the chunk", begin);
    out.clear();
    out_ = &out;
    spent_ = 0;
    // Sized once: a template instance's values are kept at its nesting level while deeper ones
    // are read, so the levels must not move.
    if (value_stack_.size() < kMaxNesting + 1) value_stack_.resize(kMaxNesting + 1);
    prefixes_.clear();
    Cursor c{begin, end};
    // No values exist at the top level, so a substitution outside a template fails.
    fragment(c, nullptr, 0, {});
    if (out.depth() != 0) fail("element not closed", c.pos);
}

// A document or fragment: a fragment header, then a template instance or elements, up to the end
// of file token or the end of the range.
void EvtxBinaryXml::fragment(Cursor& c, Values values, int nesting, std::string_view default_uri) {
    while (c.pos < c.end) {
        const auto t = static_cast<std::uint8_t>(chunk_[c.pos]);
        switch (t & ~kMore) {
            // Ends the fragment even if bytes remain in the range. Running out of range without
            // this token is accepted too.
            case kEndOfFile: ++c.pos; return;
            case kFragmentHeader:
                if (c.end - c.pos < 4) fail("fragment header past the end", c.pos);
                c.pos += 4;
                break;
            case kTemplateInstance: template_instance(c, nesting, default_uri); break;
            case kOpenStart: element(c, values, nesting, default_uri); break;
            case kPITarget:
            case kPIData: skip_processing_instruction(c); break;
            default: fail("unexpected token in a fragment", c.pos);
        }
    }
}

// Reads an instance's value table, then decodes the template body with it. The instance at level n
// fills value_stack_[n] and the body runs at n + 1, so anything nested in the body writes to a
// higher level and leaves these values intact.
void EvtxBinaryXml::template_instance(Cursor& c, int nesting, std::string_view default_uri) {
    if (nesting >= kMaxNesting) fail("template instances nested too deep", c.pos);
    if (c.end - c.pos < 10) fail("template instance past the end", c.pos);
    const std::uint32_t definition = le32(chunk_.data() + c.pos + 6);
    c.pos += 10;
    // The definition: next in its hash bucket (4), GUID (16), size (4), then its binary XML.
    if (definition > chunk_.size() || chunk_.size() - definition < 24) fail("template outside the chunk", c.pos);
    const std::uint32_t body_size = le32(chunk_.data() + definition + 20);
    if (chunk_.size() - definition - 24 < body_size) fail("template past the chunk", definition);
    const Cursor body{definition + 24u, definition + 24u + body_size};
    // The definition is stored inline right after the reference, so it has to be skipped to reach
    // the value count. Otherwise it lies elsewhere in the chunk and the count follows at once.
    if (definition == c.pos) {
        if (c.end - c.pos < 24 + std::size_t{body_size}) fail("template past the end", c.pos);
        c.pos += 24 + std::size_t{body_size};
    }

    if (c.end - c.pos < 4) fail("value count past the end", c.pos);
    const std::size_t count = le32(chunk_.data() + c.pos);
    c.pos += 4;
    if ((c.end - c.pos) / 4 < count) fail("value descriptors past the end", c.pos);
    std::vector<Value>& values = value_stack_[static_cast<std::size_t>(nesting)];
    values.clear();
    // The 4-byte descriptors (size in two bytes, then type) come first and the value data follows
    // packed in the same order. With two values of 8 and 4 bytes, the data starts at c.pos + 8,
    // the second value at c.pos + 16, and the cursor ends at c.pos + 20. c.pos must stay put
    // during the loop because descriptors are addressed from it.
    std::size_t data = c.pos + 4 * count;
    for (std::size_t i = 0; i < count; ++i) {
        const char* d = chunk_.data() + c.pos + 4 * i;
        const std::uint16_t size = le16(d);
        if (c.end - data < size) fail("value past the end", data);
        values.push_back({static_cast<std::uint8_t>(d[2]), static_cast<std::uint32_t>(data), size});
        data += size;
    }
    c.pos = data;
    spend(16 + count * 8);
    // The body is read with a cursor of its own; `c` already stands behind the instance's data.
    Cursor b = body;
    fragment(b, &values, nesting + 1, default_uri);
}

// Reads one element, from its start token through its end, including all children. Attributes are
// collected first, then the element is opened in the builder, then children are read recursively.
// Prefixes declared here are dropped again on both normal ways out.
void EvtxBinaryXml::element(Cursor& c, Values values, int nesting, std::string_view default_uri) {
    if (out_->depth() >= kMaxDepth) fail("elements nested too deep", c.pos);
    // At depth zero, any node already in the builder means that the root element has been read.
    if (out_->depth() == 0 && out_->nodes() > 0) fail("a second root element", c.pos);
    const auto token = static_cast<std::uint8_t>(chunk_[c.pos]);
    if (c.end - c.pos < 7) fail("element past the end", c.pos);
    c.pos += 7;  // token, dependency identifier (2), size (4)
    const std::string_view qname = read_name(c);
    // The flag on the start token announces a 4-byte field before the attributes. Its content is
    // not used; the list ends at the first token that is not an attribute.
    if (token & kMore) {
        if (c.end - c.pos < 4) fail("attribute list past the end", c.pos);
        c.pos += 4;
    }

    // Attributes come before the element's namespace is known: xmlns is one of them. They are
    // handed on before the children are read, so one scratch list serves every depth.
    attrs_.clear();
    attr_text_.clear();
    std::string_view element_default = default_uri;
    const std::size_t prefixes_before = prefixes_.size();
    const std::size_t depth = out_->depth();
    while (c.pos < c.end && (static_cast<std::uint8_t>(chunk_[c.pos]) & ~kMore) == kAttribute) {
        ++c.pos;
        const std::string_view name = read_name(c);
        // Positions are kept instead of views because attr_text_ may reallocate as later
        // attributes are appended. Views are made only once the list is complete.
        const std::size_t begin = attr_text_.size();
        bool present = false;
        // value_pieces has to stay on the left of the ||: it advances the cursor, and if `present`
        // came first, a second piece would never be consumed and the loop would not end.
        while (c.pos < c.end && is_value_piece(static_cast<std::uint8_t>(chunk_[c.pos])))
            present = value_pieces(c, values, attr_text_) || present;
        const std::string_view value(attr_text_.data() + begin, attr_text_.size() - begin);
        // An attribute made only of optional substitutions without values is dropped, whereas an
        // empty normal substitution counts as present and yields an attribute with an empty value.
        if (!present) {
            attr_text_.resize(begin);
        } else if (name == "xmlns") {
            element_default = intern(value);
            attr_text_.resize(begin);
        } else if (name.substr(0, 6) == "xmlns:") {
            // The value is interned because its text is cut from attr_text_ on the next line,
            // while the binding must last for all descendants.
            prefixes_.push_back({name.substr(6), intern(value), depth});
            attr_text_.resize(begin);
        } else if (name.find(':') == std::string_view::npos) {
            attrs_.push_back({name, begin, attr_text_.size() - begin});
        } else {
            attr_text_.resize(begin);  // namespaced attributes are never looked up
        }
    }
    if (c.pos >= c.end) fail("element past the end", c.pos);
    const auto close = static_cast<std::uint8_t>(chunk_[c.pos++]);
    if (close != kCloseStart && close != kCloseEmpty) fail("attribute list not closed", c.pos - 1);

    // An element whose only content is optional substitutions without values is left out whole.
    if (close == kCloseStart && values != nullptr) {
        std::size_t p = c.pos;
        // Starts as false so that an element with no content at all is kept; at least one empty
        // optional substitution must be seen. The end token must follow directly, so any other
        // content also keeps the element.
        bool all_empty = false;
        while (c.end - p >= 4 && static_cast<std::uint8_t>(chunk_[p]) == kOptionalSubstitution) {
            const std::uint16_t id = le16(chunk_.data() + p + 1);
            if (id >= values->size()) break;
            const Value& v = (*values)[id];
            if (v.type != kNull && v.size != 0) {
                all_empty = false;
                break;
            }
            all_empty = true;
            p += 4;
        }
        if (all_empty && p < c.end && static_cast<std::uint8_t>(chunk_[p]) == kEndElement) {
            c.pos = p + 1;
            // The element was never opened in the builder, so only its prefix bindings need
            // undoing.
            prefixes_.resize(prefixes_before);
            return;
        }
    }

    std::string_view local = qname;
    std::string_view uri = element_default;
    if (const std::size_t colon = qname.find(':'); colon != std::string_view::npos) {
        const std::string_view prefix = qname.substr(0, colon);
        local = qname.substr(colon + 1);
        bool bound = false;
        // Searched from the newest binding back, so an inner declaration hides an outer one. The
        // element's own declarations are already on the stack and apply to its own name: in
        // "e:Event" the prefix "e" may be declared on that same element.
        for (std::size_t i = prefixes_.size(); i-- > 0;)
            if (prefixes_[i].prefix == prefix) {
                uri = prefixes_[i].uri;
                bound = true;
                break;
            }
        if (!bound || local.empty()) fail("element name with an unbound prefix", c.pos);
    }
    // Children inherit the default namespace, not this element's own: a prefixed element does not
    // change what unprefixed children belong to.
    const std::string_view child_uri = element_default;
    out_->open_element(local, uri);
    for (const PendingAttr& a : attrs_) out_->add_attribute(a.name, std::string_view(attr_text_).substr(a.begin, a.len));
    spend(kNodeCost + attr_text_.size());

    if (close == kCloseStart) {
        for (;;) {
            if (c.pos >= c.end) fail("element not closed", c.pos);
            const auto t = static_cast<std::uint8_t>(chunk_[c.pos]);
            const std::uint8_t kind = t & ~kMore;
            if (kind == kEndElement) {
                ++c.pos;
                break;
            }
            if (kind == kOpenStart) {
                // Reuses attrs_ and attr_text_, which is fine only because this element's
                // attributes were handed on above.
                element(c, values, nesting, child_uri);
            } else if ((kind == kNormalSubstitution || kind == kOptionalSubstitution) && c.end - c.pos >= 4 &&
                       values != nullptr && le16(chunk_.data() + c.pos + 1) < values->size() &&
                       (*values)[le16(chunk_.data() + c.pos + 1)].type == kBinXml) {
                // Binary XML as a value: its elements are children here.
                const Value& v = (*values)[le16(chunk_.data() + c.pos + 1)];
                c.pos += 4;
                spend(16 + v.size);
                Cursor inner{v.begin, std::size_t{v.begin} + v.size};
                // Null values, because the outer template's table does not apply inside the value.
                // Prefix bindings still do, since the prefix stack is shared. The nesting level is
                // already one above the table `v` lives in, so a template instance in here cannot
                // overwrite it.
                fragment(inner, nullptr, nesting, child_uri);
            } else if (is_value_piece(t)) {
                // Each piece is rendered and passed on separately, so text_ holds one piece at a
                // time.
                text_.clear();
                value_pieces(c, values, text_);
                spend(text_.size());
                out_->add_text(text_);
            } else if (kind == kPITarget || kind == kPIData) {
                skip_processing_instruction(c);
            } else {
                fail("unexpected token in an element", c.pos);
            }
        }
    }
    out_->close_element();
    prefixes_.resize(prefixes_before);
}

// Appends one piece to `out` and moves the cursor past it. The result is false only for an
// optional substitution without a value; element uses this to drop attributes. The caller
// guarantees that a token byte is available.
bool EvtxBinaryXml::value_pieces(Cursor& c, Values values, std::string& out) {
    spend(4);
    const auto t = static_cast<std::uint8_t>(chunk_[c.pos]);
    const char* p = chunk_.data() + c.pos;
    switch (t & ~kMore) {
        case kValue:
            if (c.end - c.pos >= 2 && static_cast<std::uint8_t>(p[1]) != kString)
                fail("value text of a type other than string", c.pos);
            counted_text(c, 4, out);
            return true;
        case kCData: counted_text(c, 3, out); return true;
        case kCharRef: {
            if (c.end - c.pos < 3) fail("character reference past the end", c.pos);
            // The reference holds a single 16-bit unit, so a surrogate here can have no partner
            // and is refused, as is NUL.
            const char32_t cp = le16(p + 1);
            if (cp == 0 || (cp >= 0xd800 && cp <= 0xdfff)) fail("character reference to no character", c.pos);
            append_utf8(out, cp);
            c.pos += 3;
            return true;
        }
        case kEntityRef: {
            ++c.pos;
            const std::string_view name = read_name(c);
            const std::string_view text = predefined_entity(name);
            if (text.empty()) fail("reference to an undefined entity", c.pos);
            out += text;
            return true;
        }
        case kNormalSubstitution:
        case kOptionalSubstitution: {
            if (c.end - c.pos < 4) fail("substitution past the end", c.pos);
            const std::uint16_t id = le16(p + 1);
            c.pos += 4;
            if (values == nullptr || id >= values->size()) fail("substitution of a value that is not there", c.pos - 4);
            const Value& v = (*values)[id];
            if (v.type == kNull || v.size == 0) return (t & ~kMore) == kNormalSubstitution;
            // Binary XML among an element's children is handled in element before this point, so
            // only attribute values get here with this type.
            if (v.type == kBinXml) fail("binary XML as an attribute value", c.pos - 4);
            render_value(v, out);
            return true;
        }
        default: fail("unexpected token in a value", c.pos);
    }
}

// Turns a value's raw bytes into text. Strings, binary data and SIDs have their own layouts;
// everything else is a run of fixed-size items. The caller filters out null and empty values.
void EvtxBinaryXml::render_value(const Value& v, std::string& out) {
    const char* p = chunk_.data() + v.begin;
    const std::size_t n = v.size;
    const std::uint8_t type = v.type & ~kArray;
    std::size_t width = 0;  // of one item of a fixed-size type
    switch (type) {
        case kInt8: case kUInt8: width = 1; break;
        case kInt16: case kUInt16: width = 2; break;
        case kInt32: case kUInt32: case kReal32: case kBool: case kHexInt32: width = 4; break;
        case kInt64: case kUInt64: case kReal64: case kFiletime: case kHexInt64: width = 8; break;
        case kGuid: case kSystemtime: width = 16; break;
        // The item width is taken from the value's size: exactly 4 bytes is read as a 32-bit
        // number and printed with 8 hex digits, other sizes as 64-bit items with 16 digits.
        case kSizeT: width = n == 4 ? 4 : 8; break;
        default: break;
    }
    if (type == kString || type == kAnsiString) {
        if ((v.type & kArray) == 0) {
            if (type == kString) utf16_to_utf8(p, n / 2, out);
            else ansi_to_utf8(p, n, out);
            return;
        }
        // An array of strings: NUL-terminated strings back to back, rendered comma-separated.
        const std::size_t unit = type == kString ? 2 : 1;
        std::size_t start = 0;
        bool first = true;
        // A string ends at a NUL or at the last unit, so the final terminator may be missing: both
        // "a\0b\0" and "a\0b" give "a, b". Two NULs in a row produce an empty item between commas.
        for (std::size_t i = 0; i + unit <= n; i += unit) {
            const bool nul = unit == 2 ? le16(p + i) == 0 : p[i] == '\0';
            if (!nul && i + unit < n) continue;
            const std::size_t stop = nul ? i : i + unit;
            if (!first) out += ", ";
            first = false;
            if (unit == 2) utf16_to_utf8(p + start, (stop - start) / 2, out);
            else ansi_to_utf8(p + start, stop - start, out);
            start = i + unit;
        }
        return;
    }
    if (width == 0) {
        switch (type) {
            case kBinary:
                for (std::size_t i = 0; i < n; ++i) put_hex(out, static_cast<unsigned char>(p[i]), 2, true);
                return;
            case kSid: {
                // The length is tested against 8 first, so that reading the sub-authority count in
                // p[1] stays inside the value.
                if (n < 8 || n < 8 + 4 * std::size_t{static_cast<unsigned char>(p[1])}) fail("SID too short", v.begin);
                std::uint64_t authority = 0;
                // The authority is six bytes, most significant first, unlike the little-endian
                // sub-authorities after it. Bytes 01 01 00 00 00 00 00 05 12 00 00 00 give
                // "S-1-5-18".
                for (int i = 2; i < 8; ++i) authority = authority << 8 | static_cast<unsigned char>(p[i]);
                out += "S-";
                put_number(out, static_cast<unsigned>(static_cast<unsigned char>(p[0])));
                out += '-';
                put_number(out, authority);
                for (std::size_t i = 0; i < static_cast<unsigned char>(p[1]); ++i) {
                    out += '-';
                    put_number(out, le32(p + 8 + 4 * i));
                }
                return;
            }
            default: fail("value of an unknown type", v.begin);
        }
    }
    if (n % width != 0 || n == 0) fail("value size does not fit its type", v.begin);
    // The array flag is not consulted: the size alone decides how many items there are. A kUInt16
    // value with bytes 01 00 02 00 gives "1, 2".
    for (std::size_t at = 0; at < n; at += width) {
        if (at > 0) out += ", ";
        const char* q = p + at;
        switch (type) {
            case kInt8: put_number(out, static_cast<int>(static_cast<signed char>(q[0]))); break;
            case kUInt8: put_number(out, static_cast<unsigned>(static_cast<unsigned char>(q[0]))); break;
            case kInt16: put_number(out, static_cast<std::int16_t>(le16(q))); break;
            case kUInt16: put_number(out, le16(q)); break;
            case kInt32: put_number(out, static_cast<std::int32_t>(le32(q))); break;
            case kUInt32: put_number(out, le32(q)); break;
            case kInt64: put_number(out, static_cast<std::int64_t>(le64(q))); break;
            case kUInt64: put_number(out, le64(q)); break;
            case kReal32: {
                float f;
                // Copied rather than cast, since values are packed and q need not be aligned for a
                // float.
                std::memcpy(&f, q, 4);
                out += fmt::format("{}", f);
                break;
            }
            case kReal64: {
                double d;
                std::memcpy(&d, q, 8);
                out += fmt::format("{}", d);
                break;
            }
            case kBool: out += le32(q) != 0 ? "true" : "false"; break;
            case kHexInt32:
                out += "0x";
                put_hex(out, le32(q), 8, false);
                break;
            case kHexInt64:
                out += "0x";
                put_hex(out, le64(q), 16, false);
                break;
            case kSizeT:
                out += "0x";
                put_hex(out, width == 4 ? le32(q) : le64(q), static_cast<int>(2 * width), false);
                break;
            case kFiletime: put_filetime(out, le64(q)); break;
            case kSystemtime:
                // The 16-bit field at offset 4, the day of the week, is left out. Milliseconds are
                // padded with six zeros to nine decimals, matching put_filetime.
                out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}000000Z", le16(q), le16(q + 2), le16(q + 6),
                                   le16(q + 8), le16(q + 10), le16(q + 12), le16(q + 14));
                break;
            case kGuid:
                out += '{';
                // The first three groups are little-endian numbers, the last eight bytes are
                // printed in stored order with a dash after two. Bytes 00 11 22 ... FF give
                // {33221100-5544-7766-8899-AABBCCDDEEFF}.
                put_hex(out, le32(q), 8, true);
                out += '-';
                put_hex(out, le16(q + 4), 4, true);
                out += '-';
                put_hex(out, le16(q + 6), 4, true);
                out += '-';
                for (int i = 8; i < 16; ++i) {
                    if (i == 10) out += '-';
                    put_hex(out, static_cast<unsigned char>(q[i]), 2, true);
                }
                out += '}';
                break;
            default: break;
        }
    }
}

}  // namespace qv::audit
