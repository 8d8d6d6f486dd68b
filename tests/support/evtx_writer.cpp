/*
 * Encodes trees of elements as EVTX records, packs them into chunks in memory and assembles the
 * file on demand. Adding an event encodes it against the last chunk, whose names and templates it
 * can refer to by offset; if it does not fit, it is encoded anew for a fresh chunk, because those
 * offsets hold only within one chunk. Headers and checksums are not kept up to date while adding
 * but stamped on copies when the bytes are asked for, so adding can go on afterwards. A separate
 * part at the end uses libxml2 to turn XML text into such trees.
 */
#include "support/evtx_writer.h"

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "quorvelmar/audit/events/event_values.h"

namespace qv::test {

namespace {

// chunk_offset() in the header repeats both sizes as literals, so they must change together.
constexpr std::size_t kChunkSize = 65536;
constexpr std::size_t kHeaderBlock = 4096;
// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;

// Binary XML tokens.
constexpr char kFragmentHeader = 0x0f;
constexpr char kOpenStart = 0x01;
// The 0x40 bit on a token says that more follows: here an attribute list, in kMoreAttributes a
// further attribute.
constexpr char kOpenStartWithAttributes = 0x41;
constexpr char kCloseStart = 0x02;
constexpr char kCloseEmpty = 0x03;
constexpr char kEndElement = 0x04;
constexpr char kValue = 0x05;
constexpr char kLastAttribute = 0x06;
constexpr char kMoreAttributes = 0x46;
constexpr char kTemplateInstance = 0x0c;
// Values are optional substitutions, as Windows writes them: only these may be given a null value,
// which is how an empty value is written (libevtx cannot render an attribute given an empty
// string, and refuses a null value for a normal substitution).
constexpr char kOptionalSubstitution = 0x0e;
constexpr char kEndOfFile = 0x00;

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// The set functions overwrite bytes that are already there. Sizes and checksums are known only
// after what they cover, so a zero placeholder is appended first and filled in later.
void set32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void set64(std::string& out, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// UTF-8 (assumed valid) to UTF-16 code units.
std::u16string utf16(std::string_view s) {
    std::u16string out;
    // Enough for any input, as no UTF-8 sequence yields more UTF-16 units than it has bytes.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        std::size_t len;
        if (c < 0x80) { cp = c; len = 1; }
        else if (c < 0xe0) { cp = c & 0x1f; len = 2; }
        else if (c < 0xf0) { cp = c & 0x0f; len = 3; }
        else { cp = c & 0x07; len = 4; }
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        i += len;
        if (cp >= 0x10000) {
            // Surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give 0xD83D and whose
            // low ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

void put_utf16(std::string& out, const std::u16string& s) {
    for (char16_t u : s) put16(out, static_cast<std::uint16_t>(u));
}

// The name hash of the binary XML format: the low 16 bits of hash = hash * 65599 + unit.
std::uint16_t name_hash(const std::u16string& s) {
    std::uint32_t h = 0;
    // Wrapping at 32 bits does no harm, since only the low 16 bits are kept: "ab" gives 97 * 65599
    // + 98 = 6363201, and so 6209.
    for (char16_t u : s) h = h * 65599u + u;
    return static_cast<std::uint16_t>(h & 0xffff);
}

// Binary XML of `n` without a template, to lie at chunk offset `base`: names inline (their
// offsets are positions in the chunk), attribute values and the text as value texts.
void plain_element(const EvtxNode& n, std::uint32_t base, std::string& out) {
    auto name = [&](const std::string& text) {
        const std::u16string u = utf16(text);
        // The name lies right behind its own 4-byte reference. This counts on out[0] lying at
        // `base`: with base 1000 and 11 bytes written so far, the name starts at 1015.
        put32(out, base + static_cast<std::uint32_t>(out.size()) + 4);
        put32(out, 0);
        put16(out, name_hash(u));
        // The length counts UTF-16 units without the terminating zero that follows the name.
        put16(out, static_cast<std::uint16_t>(u.size()));
        put_utf16(out, u);
        put16(out, 0);
    };
    auto value_text = [&](const EvtxValue& v) {
        const std::u16string u = utf16(v.type == EvtxValue::Type::string ? v.text : std::to_string(v.number));
        out.push_back(kValue);
        out.push_back(0x01);
        put16(out, static_cast<std::uint16_t>(u.size()));
        put_utf16(out, u);
    };
    out.push_back(n.attributes.empty() ? kOpenStart : kOpenStartWithAttributes);
    put16(out, 0xffff);
    const std::size_t size_at = out.size();
    put32(out, 0);
    name(n.name);
    if (!n.attributes.empty()) {
        const std::size_t list_at = out.size();
        put32(out, 0);
        for (std::size_t i = 0; i < n.attributes.size(); ++i) {
            out.push_back(i + 1 < n.attributes.size() ? kMoreAttributes : kLastAttribute);
            name(n.attributes[i].first);
            value_text(n.attributes[i].second);
        }
        set32(out, list_at, static_cast<std::uint32_t>(out.size() - list_at - 4));
    }
    if (!n.text && n.children.empty()) {
        out.push_back(kCloseEmpty);
    } else {
        out.push_back(kCloseStart);
        if (n.text) value_text(*n.text);
        // Children append to the same buffer with the same `base`, which keeps their name offsets
        // right.
        for (const auto& c : n.children) plain_element(c, base, out);
        out.push_back(kEndElement);
    }
    // The size counts what follows the size field, not the field itself, hence the 4 taken off.
    set32(out, size_at, static_cast<std::uint32_t>(out.size() - size_at - 4));
}

// `base`: where the value's data will lie in the chunk (binary XML refers to it).
std::string value_data(const EvtxValue& v, std::uint32_t base = 0) {
    std::string out;
    switch (v.type) {
        case EvtxValue::Type::binxml:
            out.append({kFragmentHeader, 0x01, 0x01, 0x00});
            plain_element(*v.xml, base, out);
            out.push_back(kEndOfFile);
            break;
        case EvtxValue::Type::null: break;
        // No terminator is written: the length stands in the value's descriptor. An empty text
        // gives no bytes, which try_add() turns into a null value.
        case EvtxValue::Type::string: put_utf16(out, utf16(v.text)); break;
        case EvtxValue::Type::uint8: out.push_back(static_cast<char>(v.number & 0xff)); break;
        case EvtxValue::Type::uint16: put16(out, static_cast<std::uint16_t>(v.number)); break;
        case EvtxValue::Type::uint32: put32(out, static_cast<std::uint32_t>(v.number)); break;
        case EvtxValue::Type::uint64:
        case EvtxValue::Type::filetime:
        case EvtxValue::Type::hex64: put64(out, v.number); break;
    }
    return out;
}

// The structure of an element tree, which decides its template: names, attribute names, the
// literal xmlns values, which nodes have a text, and the value types.
void template_key(const EvtxNode& n, std::string& key) {
    // An Event with xmlns "u" and a child EventID holding a uint16 text gives "<Event
    // xmlns=u><EventID#6>//". Other values stay out of the key, so events that differ only in
    // their data share a template; types are in it because the template states them for each
    // substitution.
    key += '<';
    key += n.name;
    for (const auto& [name, value] : n.attributes) {
        key += ' ';
        key += name;
        if (name == "xmlns") {
            key += '=';
            key += value.text;
        } else {
            key += ':';
            key += std::to_string(static_cast<int>(value.type));
        }
    }
    if (n.text) {
        key += '#';
        key += std::to_string(static_cast<int>(n.text->type));
    }
    key += '>';
    for (const auto& c : n.children) template_key(c, key);
    key += '/';
}

// Lays out one record inside a chunk: names and templates already in the chunk are referenced,
// new ones are written inline and noted in `new_names` / `new_templates`.
class RecordBuilder {
public:
    // `out` already holds the start of the record and `base` is the chunk offset of its first
    // byte, so pos() is a chunk offset too. `names` is only read: additions wait in new_names
    // until the record is known to fit.
    RecordBuilder(std::string& out, std::uint32_t base, const std::map<std::string, std::uint32_t, std::less<>>& names)
        : out_(out), base_(base), names_(names) {}

    std::uint32_t pos() const { return base_ + static_cast<std::uint32_t>(out_.size()); }

    void name(const std::string& n) {
        if (auto it = names_.find(n); it != names_.end()) {
            put32(out_, it->second);
            return;
        }
        // A name used twice within one record refers to the first copy, although the chunk does
        // not know it yet.
        if (auto it = new_names.find(n); it != new_names.end()) {
            put32(out_, it->second);
            return;
        }
        const std::uint32_t at = pos() + 4;
        put32(out_, at);
        new_names.emplace(n, at);
        const std::u16string u = utf16(n);
        put32(out_, 0);  // next name in the chunk's hash bucket: none
        put16(out_, name_hash(u));
        put16(out_, static_cast<std::uint16_t>(u.size()));
        put_utf16(out_, u);
        put16(out_, 0);
    }

    // The element as template text; its values are numbered in document order from `next`.
    void element(const EvtxNode& n, std::vector<const EvtxValue*>& values) {
        const bool has_attributes = !n.attributes.empty();
        out_.push_back(has_attributes ? kOpenStartWithAttributes : kOpenStart);
        put16(out_, 0xffff);  // dependency identifier: none
        const std::size_t size_at = out_.size();
        put32(out_, 0);
        name(n.name);
        if (has_attributes) {
            const std::size_t list_at = out_.size();
            put32(out_, 0);
            for (std::size_t i = 0; i < n.attributes.size(); ++i) {
                const auto& [attr_name, value] = n.attributes[i];
                out_.push_back(i + 1 < n.attributes.size() ? kMoreAttributes : kLastAttribute);
                name(attr_name);
                // Written as literal text, so it takes no substitution number. template_key() and
                // collect_values() treat xmlns apart as well, and the three must agree.
                if (attr_name == "xmlns") {
                    const std::u16string u = utf16(value.text);
                    out_.push_back(kValue);
                    out_.push_back(0x01);
                    put16(out_, static_cast<std::uint16_t>(u.size()));
                    put_utf16(out_, u);
                } else {
                    substitution(value, values);
                }
            }
            set32(out_, list_at, static_cast<std::uint32_t>(out_.size() - list_at - 4));
        }
        if (!n.text && n.children.empty()) {
            out_.push_back(kCloseEmpty);
        } else {
            out_.push_back(kCloseStart);
            if (n.text) substitution(*n.text, values);
            for (const auto& c : n.children) element(c, values);
            out_.push_back(kEndElement);
        }
        set32(out_, size_at, static_cast<std::uint32_t>(out_.size() - size_at - 4));
    }

    std::map<std::string, std::uint32_t, std::less<>> new_names;

private:
    void substitution(const EvtxValue& v, std::vector<const EvtxValue*>& values) {
        out_.push_back(kOptionalSubstitution);
        // The number is the value's index in `values`, so it has to be read before the push.
        // try_add() writes descriptors and data in that same order.
        put16(out_, static_cast<std::uint16_t>(values.size()));
        out_.push_back(static_cast<char>(v.type));
        values.push_back(&v);
    }

    std::string& out_;
    std::uint32_t base_;
    const std::map<std::string, std::uint32_t, std::less<>>& names_;
};

// Used when the template is already in the chunk. It must visit values in exactly the order of
// RecordBuilder::element(), attributes, then text, then children, or they would land in the wrong
// substitutions.
void collect_values(const EvtxNode& n, std::vector<const EvtxValue*>& values) {
    for (const auto& [name, value] : n.attributes)
        if (name != "xmlns") values.push_back(&value);
    if (n.text) values.push_back(&*n.text);
    for (const auto& c : n.children) collect_values(c, values);
}

const std::array<std::uint32_t, 256>& crc_table() {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // Each entry is the effect of shifting one byte through the reflected polynomial,
            // which lets evtx_crc32() take a byte per step.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

}  // namespace

std::uint32_t evtx_crc32(std::string_view data, std::uint32_t crc) {
    const auto& t = crc_table();
    // Inverting on entry and on exit lets a result be passed back in as `crc` to go on with more
    // data. "123456789" gives 0xcbf43926.
    crc = ~crc;
    for (char ch : data) crc = t[(crc ^ static_cast<unsigned char>(ch)) & 0xff] ^ (crc >> 8);
    return ~crc;
}

EvtxValue EvtxValue::binary_xml(EvtxNode element) {
    return {Type::binxml, {}, 0, std::make_shared<const EvtxNode>(std::move(element))};
}

EvtxValue EvtxValue::filetime_of_unix_micros(std::int64_t micros) {
    // The sum is taken modulo 2^64, so times before 1970 come out right as well: -1 microsecond
    // becomes 116444735999999990.
    return integer(Type::filetime, static_cast<std::uint64_t>(micros * 10) + kFiletimeUnixEpoch);
}

EvtxWriter::EvtxWriter(EvtxWriterOptions options) : options_(options), next_id_(options.first_record_id) {}

// Encodes the record in a buffer of its own and changes the chunk only once the size check has
// passed. A false result therefore leaves the chunk as it was, and add() can try the next one.
bool EvtxWriter::try_add(Chunk& chunk, const EvtxNode& event, std::uint64_t id, std::uint64_t written) {
    std::string rec;
    rec.reserve(1024);
    put32(rec, 0x00002a2a);
    put32(rec, 0);  // size, set below
    put64(rec, id);
    put64(rec, written);
    RecordBuilder b(rec, chunk.free, chunk.names);
    rec.push_back(kFragmentHeader);
    rec.push_back(0x01);
    rec.push_back(0x01);
    rec.push_back(0x00);
    rec.push_back(kTemplateInstance);
    rec.push_back(0x01);

    std::string key;
    template_key(event, key);
    std::vector<const EvtxValue*> values;
    std::optional<std::pair<std::string, std::uint32_t>> new_template;
    if (auto it = chunk.templates.find(key); it != chunk.templates.end()) {
        // Derived from the offset by the same formula as at the definition below, so that both
        // identifiers match.
        put32(rec, it->second ^ 0x5a5a5a5au);  // template identifier
        put32(rec, it->second);
        collect_values(event, values);
    } else {
        // The definition starts behind the identifier and this offset, 4 bytes each. In the first
        // record of a chunk that is 512 + 30 + 8 = 550.
        const std::uint32_t at = b.pos() + 8;
        put32(rec, at ^ 0x5a5a5a5au);
        put32(rec, at);
        put32(rec, 0);  // next template in the chunk's hash bucket: none
        // The multiplier is odd, so different offsets give different first words, and templates of
        // one chunk get different GUIDs.
        for (int i = 0; i < 4; ++i) put32(rec, at * 2654435761u + static_cast<std::uint32_t>(i));  // GUID
        const std::size_t size_at = rec.size();
        put32(rec, 0);
        rec.push_back(kFragmentHeader);
        rec.push_back(0x01);
        rec.push_back(0x01);
        rec.push_back(0x00);
        b.element(event, values);
        rec.push_back(kEndOfFile);
        set32(rec, size_at, static_cast<std::uint32_t>(rec.size() - size_at - 4));
        new_template.emplace(key, at);
    }
    // The instance's values follow as a count, then a descriptor for each (size, type, a zero
    // byte), then all their data in the same order.
    put32(rec, static_cast<std::uint32_t>(values.size()));
    std::vector<std::string> data;
    data.reserve(values.size());
    for (const EvtxValue* v : values) {
        data.push_back(value_data(*v));
        // The descriptor has 16 bits for the size: 32767 UTF-16 units (65534 bytes) still fit,
        // 32768 do not.
        if (data.back().size() > 0xffff) throw std::length_error("EVTX value too long");
        put16(rec, static_cast<std::uint16_t>(data.back().size()));
        rec.push_back(static_cast<char>(data.back().empty() ? EvtxValue::Type::null : v->type));
        rec.push_back(0);
    }
    // Runs after all descriptors are written, because only then does rec.size() tell where each
    // value's data will lie.
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Binary XML names its own positions: laid out again where it lands (the size stays).
        if (values[i]->type == EvtxValue::Type::binxml) data[i] = value_data(*values[i], chunk.free + static_cast<std::uint32_t>(rec.size()));
        rec += data[i];
    }
    rec.push_back(kEndOfFile);
    while ((rec.size() + 4) % 8 != 0) rec.push_back(0);  // records are 8-byte aligned
    // The padding stops 4 bytes short of a multiple of 8 to leave room for this field: 101 bytes
    // are padded to 108 and end up as 112.
    put32(rec, 0);  // copy of the size
    set32(rec, 4, static_cast<std::uint32_t>(rec.size()));
    set32(rec, rec.size() - 4, static_cast<std::uint32_t>(rec.size()));

    // libevtx (20181227) drops a chunk's last record when fewer than 4 bytes follow it.
    if (chunk.free + rec.size() > kChunkSize - 8) return false;
    std::memcpy(chunk.data.data() + chunk.free, rec.data(), rec.size());
    if (chunk.first_id == 0) chunk.first_id = id;
    chunk.last_id = id;
    chunk.last_record = chunk.free;
    // The chunk's index comes from its address, so `chunk` must be an element of chunks_.
    records_.emplace_back(static_cast<std::size_t>(&chunk - chunks_.data()), chunk.free);
    chunk.free += static_cast<std::uint32_t>(rec.size());
    // From here on later records may refer to these names and to the template. Doing it before the
    // size check would leave offsets to data that was never stored.
    chunk.names.merge(b.new_names);
    if (new_template) chunk.templates.emplace(std::move(*new_template));
    return true;
}

std::uint64_t EvtxWriter::add(const EvtxNode& event, std::uint64_t written) {
    if (written == 0) {
        auto now = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        written = EvtxValue::filetime_of_unix_micros(now.count()).number;
    }
    const std::uint64_t id = next_id_;
    // Only the last chunk is tried. Earlier ones stay as they are even if a small event would
    // still fit, which keeps the records in identifier order.
    if (chunks_.empty() || !try_add(chunks_.back(), event, id, written)) {
        // Records start at 512, behind the space for the chunk header, which stays zero until
        // bytes() fills it in.
        chunks_.push_back(Chunk{std::string(kChunkSize, '\0'), 512, 0, 0, 0, {}, {}});
        if (!try_add(chunks_.back(), event, id, written)) {
            // The event did not fit even into an empty chunk, so that chunk is taken off again.
            chunks_.pop_back();
            throw std::length_error("EVTX event too large for one chunk");
        }
    }
    // Raised only once the record is stored, so an event that was refused leaves no gap in the
    // identifiers.
    ++next_id_;
    return id;
}

std::size_t EvtxWriter::record_offset(std::size_t index) const {
    // at() throws std::out_of_range for an index without a record.
    const auto& [chunk, offset] = records_.at(index);
    return chunk_offset(chunk) + offset;
}

std::string EvtxWriter::bytes() const {
    std::string out(kHeaderBlock, '\0');
    // Eight bytes: the seven letters and the literal's terminating zero.
    std::memcpy(out.data(), "ElfFile", 8);
    set64(out, 8, 0);
    set64(out, 16, chunks_.empty() ? 0 : chunks_.size() - 1);
    set64(out, 24, next_id_);
    set32(out, 32, 128);
    out[36] = 1;  // minor version
    out[38] = 3;  // major version
    out[40] = static_cast<char>(kHeaderBlock & 0xff);
    out[41] = static_cast<char>(kHeaderBlock >> 8);
    out[42] = static_cast<char>(chunks_.size() & 0xff);
    out[43] = static_cast<char>((chunks_.size() >> 8) & 0xff);
    set32(out, 120, options_.dirty ? 0x1 : 0x0);
    // Covers the first 120 bytes only. The flags at 120 lie outside, so the dirty flag does not
    // change the checksum.
    set32(out, 124, evtx_crc32(std::string_view(out.data(), 120)));

    for (const Chunk& c : chunks_) {
        // A copy, so that the stored chunk can still take records after this call.
        std::string chunk = c.data;
        std::memcpy(chunk.data(), "ElfChnk", 8);
        // Record numbers count from 1 whatever the first identifier is: with first_record_id 100,
        // a chunk starting at identifier 105 gets number 6.
        const std::uint64_t first_number = c.first_id - options_.first_record_id + 1;
        set64(chunk, 8, first_number);
        set64(chunk, 16, first_number + (c.last_id - c.first_id));
        set64(chunk, 24, c.first_id);
        set64(chunk, 32, c.last_id);
        set32(chunk, 40, 128);
        set32(chunk, 44, c.last_record);
        set32(chunk, 48, c.free);
        // Must be set before the header checksum below, which covers this field.
        set32(chunk, 52, evtx_crc32(std::string_view(chunk.data() + 512, c.free - 512)));
        // The header checksum leaves out bytes 120 to 127, where it is stored itself, and ends
        // where the records begin.
        std::string covered = chunk.substr(0, 120) + chunk.substr(128, 512 - 128);
        set32(chunk, 124, evtx_crc32(covered));
        out += chunk;
    }
    return out;
}

void EvtxWriter::write_file(const std::filesystem::path& path) const {
    const std::string data = bytes();
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes what is still buffered, so the check after it also sees a write that fails
    // only then.
    f.close();
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

namespace {

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct XmlCharFree {
    void operator()(xmlChar* s) const { xmlFree(s); }
};

std::string_view xml_text(const xmlChar* s) { return s ? std::string_view(reinterpret_cast<const char*>(s)) : ""; }

bool plain_decimal(std::string_view s, std::uint64_t max, std::uint64_t& out) {
    // Leading zeros are refused because a number could not give them back: "0" passes, "007" does
    // not. Nineteen digits cannot overflow 64 bits, so the loop needs no check of its own.
    if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > max) return false;
    out = v;
    return true;
}

EvtxNode node_of(const xmlNode* e) {
    EvtxNode n;
    n.name = xml_text(e->name);
    for (const xmlAttr* a = e->properties; a; a = a->next) {
        // libxml2 keeps xmlns declarations apart from the attributes, so they do not turn up here;
        // evtx_events_from_xml() adds its own.
        if (a->ns != nullptr) continue;
        std::unique_ptr<xmlChar, XmlCharFree> v(xmlNodeListGetString(e->doc, a->children, 1));
        const std::string value(xml_text(v.get()));
        const std::string name(xml_text(a->name));
        if (name == "SystemTime") {
            // A SystemTime that does not parse falls through and is kept as a string.
            if (auto t = qv::audit::parse_iso_timestamp(value)) {
                n.attributes.emplace_back(name, EvtxValue::filetime_of_unix_micros(t->micros));
                continue;
            }
        }
        n.attributes.emplace_back(name, EvtxValue::string(value));
    }
    std::string text;
    bool has_text = false;
    for (const xmlNode* c = e->children; c; c = c->next) {
        // Text after the first child element is not taken: "<a>x<b/>y</a>" gives "x".
        if (c->type == XML_ELEMENT_NODE) break;
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            text += xml_text(c->content);
            has_text = true;
        }
    }
    // Layout white space between child elements is not a text.
    bool has_elements = false;
    for (const xmlNode* c = e->children; c; c = c->next) has_elements |= c->type == XML_ELEMENT_NODE;
    if (has_elements && text.find_first_not_of(" \t\r\n") == std::string::npos) has_text = false;
    if (has_text && !text.empty()) {
        std::uint64_t id = 0;
        // "4663" becomes a uint16, while "70000" or "04663" stays a string. The type is part of
        // the template key, so the two kinds use different templates.
        if (n.name == "EventID" && plain_decimal(text, 0xffff, id))
            n.text = EvtxValue::integer(EvtxValue::Type::uint16, id);
        else
            n.text = EvtxValue::string(text);
    }
    for (const xmlNode* c = e->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) n.children.push_back(node_of(c));
    return n;
}

}  // namespace

std::vector<EvtxNode> evtx_events_from_xml(std::string_view xml, std::string_view ns) {
    std::unique_ptr<xmlDoc, DocFree> doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "events.xml",
                                                       nullptr, XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_NOBLANKS));
    if (!doc) throw std::runtime_error("cannot parse the XML events");
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    // These point into `doc`, which must live until node_of() has copied the names and texts out.
    std::vector<const xmlNode*> found;
    if (root && xml_text(root->name) == "Event") found.push_back(root);
    else if (root)
        for (const xmlNode* c = root->children; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE && xml_text(c->name) == "Event") found.push_back(c);
    std::vector<EvtxNode> events;
    for (const xmlNode* e : found) {
        EvtxNode n = node_of(e);
        // Put first so that it leads the attribute list; as an xmlns attribute it becomes literal
        // template text, not a value.
        if (!ns.empty()) n.attributes.insert(n.attributes.begin(), {"xmlns", EvtxValue::string(ns)});
        events.push_back(std::move(n));
    }
    return events;
}

}  // namespace qv::test
