#include "quorvelmar/audit/read/audit_xml.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

namespace qv::audit {

namespace {

constexpr std::uint32_t kNone = UINT32_MAX;

struct Node {
    std::string_view local;
    std::string_view uri;
    XmlNamespace ns = XmlNamespace::none;
    bool events_scope = false;  // the nearest enclosing Event (or the node itself) is in kOntapEventsNamespace
    bool text_closed = false;  // a child element has started: later character data is not the text
    std::uint32_t parent = kNone;
    std::uint32_t end = kNone;  // one past the last descendant
    std::uint32_t first_child = kNone;
    std::uint32_t last_child = kNone;
    std::uint32_t next_sibling = kNone;
    std::uint32_t text_begin = 0;
    std::uint32_t text_len = 0;
    std::uint32_t attr_begin = 0;
    std::uint32_t attr_count = 0;
};

struct Attr {
    std::string_view name;
    std::uint32_t begin = 0;
    std::uint32_t len = 0;
};

}  // namespace

// The subtree of one outermost event, nodes in document order (a node's descendants are the
// nodes after it up to its `end`). Reused from event to event.
class EventTree {
public:
    std::vector<Node> nodes;
    std::vector<Attr> attrs;
    std::string chars;

    void clear() {
        nodes.clear();
        attrs.clear();
        chars.clear();
    }
    // A new node, the last child of `parent` (kNone: a root); its attributes are the next ones.
    std::uint32_t append_node(std::string_view local, std::string_view uri, XmlNamespace ns, std::uint32_t parent) {
        const auto index = static_cast<std::uint32_t>(nodes.size());
        Node& n = nodes.emplace_back();
        n.local = local;
        n.uri = uri;
        n.ns = ns;
        n.parent = parent;
        n.attr_begin = static_cast<std::uint32_t>(attrs.size());
        if (parent != kNone) {
            Node& p = nodes[parent];
            p.text_closed = true;
            if (p.last_child == kNone) p.first_child = index;
            else nodes[p.last_child].next_sibling = index;
            p.last_child = index;
        }
        return index;
    }
    // Character data of `node`: its text while no child element has started.
    void append_text(std::uint32_t node, std::string_view text) {
        Node& n = nodes[node];
        if (n.text_closed) return;
        if (n.text_len == 0) n.text_begin = static_cast<std::uint32_t>(chars.size());
        chars.append(text);
        n.text_len += static_cast<std::uint32_t>(text.size());
    }
    // Ends `node` after its last descendant; returns its parent.
    std::uint32_t close_node(std::uint32_t node) {
        Node& n = nodes[node];
        n.end = static_cast<std::uint32_t>(nodes.size());
        return n.parent;
    }
    std::string_view slice(std::uint32_t begin, std::uint32_t len) const { return {chars.data() + begin, len}; }
};

namespace {

// Names are short: a size check and a byte loop beat a call to memcmp.
inline bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Text must be valid UTF-8 of XML characters only, as the database stores it. libxml2's parser
// checks character data and attribute values itself; CDATA sections are checked once more, since
// libxml2 has let overlong sequences through there.
constexpr auto kAsciiAllowed = [] {
    std::array<bool, 128> t{};
    for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
    t['\t'] = t['\n'] = t['\r'] = true;
    return t;
}();

// True when all eight bytes of `w` lie in 0x20..0x7f.
inline bool plain_ascii_word(std::uint64_t w) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    return (((w - 0x2020202020202020ULL) | w) & kHigh) == 0;
}

bool is_xml_text(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (plain_ascii_word(w)) {
                i += 8;
                continue;
            }
        }
        unsigned char c = p[i];
        if (c < 0x80) {
            if (!kAsciiAllowed[c]) return false;
            ++i;
            continue;
        }
        std::size_t len;
        char32_t cp;
        if (c >= 0xc2 && c <= 0xdf) { len = 2; cp = c & 0x1f; }
        else if (c >= 0xe0 && c <= 0xef) { len = 3; cp = c & 0x0f; }
        else if (c >= 0xf0 && c <= 0xf4) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3f);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) return false;
        if ((cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe || cp == 0xffff) return false;
        i += len;
    }
    return true;
}

std::string_view to_view(const xmlChar* s) {
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// The kind of an element named Event by its namespace as written; false for any other namespace.
bool event_dialect_of(XmlNamespace ns, bool events_uri, EventDialect& dialect) {
    if (events_uri) {
        dialect = EventDialect::ontap_events;
        return true;
    }
    switch (ns) {
        case XmlNamespace::windows: dialect = EventDialect::windows; return true;
        case XmlNamespace::ontap: dialect = EventDialect::ontap; return true;
        case XmlNamespace::none: dialect = EventDialect::plain; return true;
        default: return false;
    }
}

// Text produced by entity expansion beyond this factor of the input (plus a fixed allowance) stops
// the parse, whatever libxml2's own amplification checks decide.
constexpr std::uint64_t kExpansionFactor = 8;
constexpr std::uint64_t kExpansionAllowance = 16u << 20;

struct ParseState {
    xmlParserCtxtPtr ctxt = nullptr;
    const EventCallback* on_event = nullptr;
    EventTree tree;
    std::vector<std::pair<std::uint32_t, EventDialect>> events;  // events of the current subtree
    std::uint32_t open = kNone;
    std::size_t depth = 0;
    std::size_t record_depth = 0;  // depth of the outermost event being kept; 0 when none
    bool saw_root = false;
    bool root_closed = false;
    EventCounts counts;
    std::string failure;  // first reason of our own or first libxml2 error
    std::string failure_reason;  // the same without its line and column
    std::exception_ptr callback_error;
    std::uint64_t consumed = 0;
    std::uint64_t produced = 0;
    // Namespace URIs come from the parser's dictionary: the same pointer for the same URI.
    const xmlChar* last_uri = nullptr;
    std::string_view last_uri_view;
    XmlNamespace last_ns = XmlNamespace::none;
    bool last_events_uri = false;  // last_uri is kOntapEventsNamespace
    bool events_uri_seen = false;  // the document has used kOntapEventsNamespace
    // read_event_document: the root is the event, and its namespace reads as ONTAP's.
    bool root_is_event = false;
    std::string root_uri;
    // A file's document: a root that is itself an event (an exported event) is read as one.
    bool root_may_be_event = false;
    std::string root_name;
    std::size_t root_children = 0;
    // Input bytes up to the end of the last complete outermost event; 0 when none.
    std::uint64_t last_event_end = 0;
    // Input offset of the first failure, when the parser could tell it.
    std::int64_t failure_at = -1;
    // Where the end of each complete outermost event is told, in the file's offsets (input + shift),
    // before its events are delivered; null: not told.
    std::int64_t* event_end = nullptr;
    std::int64_t event_end_shift = 0;

    // Local and attribute names, also from the dictionary: a small direct-mapped cache of their
    // lengths saves a strlen per name.
    struct NameSlot {
        const xmlChar* name = nullptr;
        std::string_view view;
    };
    NameSlot names[256];

    std::string_view name_view(const xmlChar* name) {
        NameSlot& slot = names[(reinterpret_cast<std::uintptr_t>(name) >> 3) & 255];
        if (slot.name != name) {
            slot.name = name;
            slot.view = to_view(name);
        }
        return slot.view;
    }

    // kOntapEventsNamespace is classified as other, and noted in last_events_uri.
    XmlNamespace classify(const xmlChar* uri, std::string_view& view) {
        if (uri == nullptr) {
            view = {};
            return XmlNamespace::none;
        }
        if (uri != last_uri) {
            last_uri = uri;
            last_uri_view = to_view(uri);
            last_ns = last_uri_view == kWindowsEventNamespace ? XmlNamespace::windows
                      : last_uri_view == kOntapAuditNamespace ? XmlNamespace::ontap
                                                              : XmlNamespace::other;
            last_events_uri = last_uri_view == kOntapEventsNamespace;
            events_uri_seen = events_uri_seen || last_events_uri;
            if (root_is_event && last_uri_view == root_uri) last_ns = XmlNamespace::ontap;
        }
        view = last_uri_view;
        return last_ns;
    }

    void fail(std::string reason) {
        if (failure.empty()) {
            failure_reason = reason;
            failure = std::move(reason);
            note_failure_position();
        }
        xmlStopParser(ctxt);
    }
    void note_failure_position() {
        if (failure_at < 0 && ctxt != nullptr) failure_at = xmlByteConsumed(ctxt);
    }

    void count(std::uint64_t n) {
        produced += n;
        if (produced > consumed * kExpansionFactor + kExpansionAllowance) fail("entity expansion limit exceeded");
    }

    bool stopped() const { return !failure.empty() || callback_error; }
};

ParseState& state_of(void* ctx) { return *static_cast<ParseState*>(ctx); }

void on_start_element(void* ctx, const xmlChar* localname, const xmlChar* /*prefix*/, const xmlChar* uri,
                      int /*nb_namespaces*/, const xmlChar** /*namespaces*/, int nb_attributes, int /*nb_defaulted*/,
                      const xmlChar** attributes) {
    ParseState& st = state_of(ctx);
    if (st.stopped()) return;
    ++st.depth;
    st.count(16);
    if (st.depth == 1) {
        st.saw_root = true;
        st.root_name = to_view(localname);
        if (!st.root_is_event && !(st.root_may_be_event && st.root_name == "Event")) return;
        if (st.root_is_event) st.root_uri = to_view(uri);
    } else if (st.depth == 2) {
        ++st.root_children;
    }
    std::string_view uri_view;
    XmlNamespace ns = st.classify(uri, uri_view);
    const bool events_uri = uri != nullptr && st.last_events_uri;
    std::string_view local = st.name_view(localname);
    EventDialect dialect{};
    const bool is_event = local == "Event" && event_dialect_of(ns, events_uri, dialect);
    if (st.depth == 1 && !is_event) return;  // a root named Event in a foreign namespace
    if (st.record_depth == 0) {
        if (!is_event || (st.root_is_event && st.depth > 1)) return;
        st.tree.clear();
        st.events.clear();
        st.record_depth = st.depth;
        st.open = kNone;
    }

    EventTree& t = st.tree;
    const std::uint32_t index = t.append_node(local, uri_view, ns, st.open);
    Node& n = t.nodes[index];
    // Inside an event of the NetApp events namespace its elements read as ONTAP's: the same field
    // rules apply. Elsewhere that namespace is as foreign as any other.
    if (st.events_uri_seen) {  // documents without that namespace pay one test per element
        n.events_scope = is_event ? events_uri : st.open != kNone && t.nodes[st.open].events_scope;
        if (events_uri && n.events_scope) n.ns = XmlNamespace::ontap;
    }
    for (int i = 0; i < nb_attributes; ++i) {
        const xmlChar** a = attributes + 5 * i;
        if (a[2] != nullptr) continue;  // namespaced attributes are never looked up
        auto len = static_cast<std::uint32_t>(a[4] - a[3]);
        t.attrs.push_back({st.name_view(a[0]), static_cast<std::uint32_t>(t.chars.size()), len});
        t.chars.append(reinterpret_cast<const char*>(a[3]), len);
        st.count(len);
    }
    n.attr_count = static_cast<std::uint32_t>(t.attrs.size()) - n.attr_begin;
    st.open = index;

    if (is_event) st.events.emplace_back(index, dialect);
}

void on_end_element(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    ParseState& st = state_of(ctx);
    if (st.stopped()) return;
    if (st.depth == 1) st.root_closed = true;
    if (st.record_depth != 0) {
        st.open = st.tree.close_node(st.open);
        if (st.depth == st.record_depth) {
            st.record_depth = 0;
            if (st.ctxt != nullptr) st.last_event_end = static_cast<std::uint64_t>(xmlByteConsumed(st.ctxt));
            if (st.event_end) *st.event_end = static_cast<std::int64_t>(st.last_event_end) + st.event_end_shift;
            // Counted once complete: an event cut by damage or by the end of the input is not one.
            for (const auto& [index, dialect] : st.events) {
                switch (dialect) {
                    case EventDialect::windows: ++st.counts.windows; break;
                    case EventDialect::ontap: ++st.counts.ontap; break;
                    case EventDialect::plain: ++st.counts.plain; break;
                    case EventDialect::ontap_events: ++st.counts.ontap_events; break;
                }
            }
            try {
                for (const auto& [index, dialect] : st.events) (*st.on_event)(XmlElement(&st.tree, index), dialect);
            } catch (...) {
                st.callback_error = std::current_exception();
                xmlStopParser(st.ctxt);
            }
        }
    }
    --st.depth;
}

void on_characters(void* ctx, const xmlChar* ch, int len) {
    ParseState& st = state_of(ctx);
    if (st.stopped()) return;
    st.count(static_cast<std::uint64_t>(len));
    if (st.record_depth == 0 || st.open == kNone) return;
    st.tree.append_text(st.open, std::string_view(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len)));
}

void on_cdata(void* ctx, const xmlChar* ch, int len) {
    ParseState& st = state_of(ctx);
    if (st.stopped()) return;
    if (!is_xml_text(ch, static_cast<std::size_t>(len))) {
        st.fail("character data is not valid UTF-8 text");
        return;
    }
    on_characters(ctx, ch, len);
}

// The DTD handlers of libxml2 expect the parser context as their first argument.
void on_start_document(void* ctx) { xmlSAX2StartDocument(state_of(ctx).ctxt); }
void on_end_document(void* ctx) { xmlSAX2EndDocument(state_of(ctx).ctxt); }
void on_internal_subset(void* ctx, const xmlChar* name, const xmlChar* external_id, const xmlChar* system_id) {
    xmlSAX2InternalSubset(state_of(ctx).ctxt, name, external_id, system_id);
}
void on_entity_decl(void* ctx, const xmlChar* name, int type, const xmlChar* public_id, const xmlChar* system_id,
                    xmlChar* content) {
    xmlSAX2EntityDecl(state_of(ctx).ctxt, name, type, public_id, system_id, content);
}

// Entities are looked up here rather than by xmlSAX2GetEntity, which would fetch external
// entities. A reference to an external entity fails the document.
xmlEntityPtr on_get_entity(void* ctx, const xmlChar* name) {
    ParseState& st = state_of(ctx);
    if (st.ctxt->inSubset == 0) {
        if (xmlEntityPtr e = xmlGetPredefinedEntity(name)) return e;
    }
    if (st.ctxt->myDoc == nullptr) return nullptr;
    xmlEntityPtr e = xmlGetDocEntity(st.ctxt->myDoc, name);
    if (e != nullptr && e->etype != XML_INTERNAL_GENERAL_ENTITY && e->etype != XML_INTERNAL_PREDEFINED_ENTITY) {
        st.fail(fmt::format("reference to external entity '{}' is not allowed", to_view(name)));
        return nullptr;
    }
    return e;
}

xmlEntityPtr on_get_parameter_entity(void* ctx, const xmlChar* name) {
    ParseState& st = state_of(ctx);
    if (st.ctxt->myDoc == nullptr) return nullptr;
    xmlEntityPtr e = xmlGetParameterEntity(st.ctxt->myDoc, name);
    if (e != nullptr && e->etype != XML_INTERNAL_PARAMETER_ENTITY) {
        st.fail(fmt::format("reference to external parameter entity '{}' is not allowed", to_view(name)));
        return nullptr;
    }
    return e;
}

xmlParserInputPtr on_resolve_entity(void* ctx, const xmlChar*, const xmlChar* system_id) {
    state_of(ctx).fail(fmt::format("loading '{}' is not allowed", to_view(system_id)));
    return nullptr;
}

// Errors (not warnings) make the document fail: fatal well-formedness errors, namespace errors
// such as an unbound prefix, and undeclared entities in documents with an external subset.
void on_structured_error(void* ctx, xmlErrorPtr err) {
    if (err == nullptr || err->level < XML_ERR_ERROR) return;
    ParseState& st = state_of(ctx);
    if (!st.failure.empty()) return;
    st.note_failure_position();
    std::string message = err->message ? err->message : "XML error";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    std::replace(message.begin(), message.end(), '\n', ' ');  // one log line
    st.failure_reason = message;
    st.failure = err->line > 0 ? fmt::format("line {}, column {}: {}", err->line, err->int2, message) : message;
}

xmlSAXHandler make_handler() {
    xmlSAXHandler h;
    std::memset(&h, 0, sizeof h);
    h.initialized = XML_SAX2_MAGIC;
    h.startDocument = on_start_document;
    h.endDocument = on_end_document;
    h.internalSubset = on_internal_subset;
    h.entityDecl = on_entity_decl;
    h.getEntity = on_get_entity;
    h.getParameterEntity = on_get_parameter_entity;
    h.resolveEntity = on_resolve_entity;
    h.startElementNs = on_start_element;
    h.endElementNs = on_end_element;
    h.characters = on_characters;
    h.ignorableWhitespace = on_characters;
    h.cdataBlock = on_cdata;
    h.serror = on_structured_error;
    return h;
}

// libxml2 reports errors without a parser context (encoding conversion, I/O) through per-thread
// handlers; during a parse they fail the document instead of reaching standard error.
void on_generic_error(void* ctx, const char* format, ...) {
    char buf[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    ParseState& st = state_of(ctx);
    std::string message = buf;
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    if (st.failure.empty()) {
        st.failure = message.empty() ? "XML error" : message;
        st.failure_reason = st.failure;
        st.note_failure_position();
    }
}

class ErrorHandlerScope {
public:
    explicit ErrorHandlerScope(ParseState& st)
        : structured_(xmlStructuredError),
          structured_context_(xmlStructuredErrorContext),
          generic_(xmlGenericError),
          generic_context_(xmlGenericErrorContext) {
        xmlSetStructuredErrorFunc(&st, on_structured_error);
        xmlSetGenericErrorFunc(&st, on_generic_error);
    }
    ~ErrorHandlerScope() {
        xmlSetStructuredErrorFunc(structured_context_, structured_);
        xmlSetGenericErrorFunc(generic_context_, generic_);
    }
    ErrorHandlerScope(const ErrorHandlerScope&) = delete;
    ErrorHandlerScope& operator=(const ErrorHandlerScope&) = delete;

private:
    xmlStructuredErrorFunc structured_;
    void* structured_context_;
    xmlGenericErrorFunc generic_;
    void* generic_context_;
};

struct ContextDeleter {
    void operator()(xmlParserCtxt* c) const {
        if (c->myDoc != nullptr) {
            xmlFreeDoc(c->myDoc);
            c->myDoc = nullptr;
        }
        xmlFreeParserCtxt(c);
    }
};

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Hands the chunks of `next_chunk` (returns false at the end) to the parser as it asks for input.
// A pull parser: libxml2's push interface costs more per byte.
template <typename NextChunk>
struct ChunkSource {
    NextChunk& next_chunk;
    ParseState& st;
    const char* data = nullptr;
    std::size_t size = 0;
    bool done = false;
    std::exception_ptr error;

    static int read(void* context, char* buffer, int len) {
        auto& src = *static_cast<ChunkSource*>(context);
        if (len <= 0) return 0;
        while (src.size == 0 && !src.done) {
            try {
                if (!src.next_chunk(src.data, src.size)) src.done = true;
            } catch (...) {
                src.error = std::current_exception();
                src.done = true;
                return -1;
            }
        }
        if (src.size == 0) return 0;
        std::size_t n = std::min(src.size, static_cast<std::size_t>(len));
        std::memcpy(buffer, src.data, n);
        src.data += n;
        src.size -= n;
        src.st.consumed += n;
        return static_cast<int>(n);
    }
};

// How one parse ended. `failure`: empty when the document was read whole.
struct ParseEnd {
    EventCounts counts;
    std::string failure;
    std::int64_t failure_at = -1;
    std::uint64_t last_event_end = 0;
    std::string root_name;
    std::size_t root_children = 0;
};

enum class Mode { strict, file };

template <typename NextChunk>
ParseEnd parse_stream_to_end(const EventCallback& on_event, NextChunk next_chunk, bool root_is_event, Mode mode,
                             std::int64_t* event_end = nullptr, std::int64_t event_end_shift = 0) {
    static const bool initialised = [] {
        xmlInitParser();
        return true;
    }();
    (void)initialised;

    ParseState st;
    st.on_event = &on_event;
    st.root_is_event = root_is_event;
    st.root_may_be_event = mode == Mode::file;
    st.event_end = event_end;
    st.event_end_shift = event_end_shift;
    ErrorHandlerScope error_scope(st);
    xmlSAXHandler handler = make_handler();
    ChunkSource<NextChunk> source{next_chunk, st, nullptr, 0, false, nullptr};
    std::unique_ptr<xmlParserCtxt, ContextDeleter> ctxt(xmlCreateIOParserCtxt(
        &handler, &st, &ChunkSource<NextChunk>::read, nullptr, &source, XML_CHAR_ENCODING_NONE));
    if (source.error) std::rethrow_exception(source.error);
    if (!ctxt) throw XmlError("cannot create XML parser");
    st.ctxt = ctxt.get();
    xmlCtxtUseOptions(st.ctxt, XML_PARSE_NONET | XML_PARSE_NOENT);
    xmlParseDocument(st.ctxt);
    if (source.error) std::rethrow_exception(source.error);
    if (st.callback_error) std::rethrow_exception(st.callback_error);

    ParseEnd end;
    if (!st.failure.empty()) end.failure = st.failure;
    else if (!st.ctxt->wellFormed || !st.ctxt->nsWellFormed) end.failure = "document is not well-formed";
    else if (!st.saw_root) end.failure = "document has no root element";
    // libxml2 may halt on an encoding failure without reporting it: the root must have closed.
    else if (!st.root_closed) end.failure = "document ended before its root element was closed";
    end.counts = st.counts;
    end.failure_at = st.failure_at;
    end.last_event_end = st.last_event_end;
    end.root_name = std::move(st.root_name);
    end.root_children = st.root_children;
    return end;
}

template <typename NextChunk>
EventCounts parse_stream(const EventCallback& on_event, NextChunk next_chunk, bool root_is_event = false) {
    ParseEnd end = parse_stream_to_end(on_event, next_chunk, root_is_event, Mode::strict);
    if (!end.failure.empty()) throw XmlError(end.failure);
    return end.counts;
}

// The bytes of `prefix`, then those of `fd` from `offset` to its end, in chunks.
class PrefixedFile {
public:
    PrefixedFile(std::string_view prefix, int fd, std::int64_t offset) : prefix_(prefix), fd_(fd), offset_(offset) {}
    bool operator()(const char*& data, std::size_t& size) {
        if (!prefix_given_) {
            prefix_given_ = true;
            if (!prefix_.empty()) {
                data = prefix_.data();
                size = prefix_.size();
                return true;
            }
        }
        for (;;) {
            const ssize_t n = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(offset_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw XmlError(fmt::format("cannot read file: {}", std::strerror(errno)));
            offset_ += n;
            data = buffer_.data();
            size = static_cast<std::size_t>(n);
            return n > 0;
        }
    }

private:
    std::string_view prefix_;
    int fd_;
    std::int64_t offset_;
    bool prefix_given_ = false;
    std::vector<char> buffer_ = std::vector<char>(64 * 1024);  // small enough to stay in the cache
};

// Whether the document `prefix` + the file from `offset` is a sound document that has not ended
// yet: libxml2's push parser, never told the input is complete, stops without an error where more
// input could make it whole. Open only inside the root or inside an event directly below it.
struct OpenCheck {
    bool open = false;
    std::string failure;
    std::int64_t failure_at = -1;  // input offset
};

OpenCheck check_open_end(std::string_view prefix, int fd, std::int64_t offset) {
    static const EventCallback ignore = [](const XmlElement&, EventDialect) {};
    ParseState st;
    st.on_event = &ignore;
    st.root_may_be_event = true;
    ErrorHandlerScope error_scope(st);
    xmlSAXHandler handler = make_handler();
    std::unique_ptr<xmlParserCtxt, ContextDeleter> ctxt(xmlCreatePushParserCtxt(&handler, &st, nullptr, 0, nullptr));
    if (!ctxt) throw XmlError("cannot create XML parser");
    st.ctxt = ctxt.get();
    xmlCtxtUseOptions(st.ctxt, XML_PARSE_NONET | XML_PARSE_NOENT);
    PrefixedFile input(prefix, fd, offset);
    const char* data = nullptr;
    std::size_t size = 0;
    std::uint64_t fed = 0;
    while (st.failure.empty() && input(data, size)) {
        st.consumed += size;
        if (xmlParseChunk(st.ctxt, data, static_cast<int>(size), 0) != 0 && st.failure.empty()) st.fail("document is not well-formed");
        fed += size;
    }
    OpenCheck out;
    if (!st.failure.empty() || !st.ctxt->wellFormed || !st.ctxt->nsWellFormed) {
        out.failure = st.failure.empty() ? "document is not well-formed" : st.failure_reason;
        out.failure_at = st.failure_at;
        return out;
    }
    const bool inside_root = st.depth == 1 && st.root_name != "Event";
    const bool inside_event = st.record_depth == 2 && st.depth >= 2;
    if (st.saw_root && !st.root_closed && (inside_root || inside_event)) {
        out.open = true;
        return out;
    }
    out.failure = st.depth >= 2 ? "document ends inside an element that is not an event" : "document ended before its root element was closed";
    out.failure_at = static_cast<std::int64_t>(fed);
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offset of the first "<Event" start tag at or after `from` in the file; -1 when none.
std::int64_t next_event_start(int fd, std::int64_t from) {
    constexpr std::string_view kTag = "<Event";
    std::vector<char> buffer(64 * 1024);
    std::string carry;
    for (std::int64_t at = from;;) {
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        const std::string window = carry + std::string(chunk);
        const std::int64_t window_at = at - static_cast<std::int64_t>(carry.size());
        for (std::size_t p = window.find(kTag); p != std::string::npos; p = window.find(kTag, p + 1)) {
            if (p + kTag.size() >= window.size()) break;  // the next byte is in the next chunk
            const char c = window[p + kTag.size()];
            if (c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r')
                return window_at + static_cast<std::int64_t>(p);
        }
        carry = window.substr(window.size() - std::min<std::size_t>(window.size(), kTag.size()));
        at += n;
    }
}

}  // namespace

std::size_t document_start_end(std::string_view doc, std::string* root_name) {
    std::size_t i = 0;
    for (;;) {
        i = doc.find('<', i);
        if (i == std::string_view::npos || i + 1 >= doc.size()) return std::string_view::npos;
        if (doc.compare(i, 4, "<!--") == 0) {
            std::size_t end = doc.find("-->", i + 4);
            if (end == std::string_view::npos) return end;
            i = end + 3;
        } else if (doc[i + 1] == '?') {
            std::size_t end = doc.find("?>", i + 2);
            if (end == std::string_view::npos) return end;
            i = end + 2;
        } else if (doc[i + 1] == '!') {
            return std::string_view::npos;  // a document type: not resumed
        } else {
            break;
        }
    }
    std::size_t name_end = i + 1;
    while (name_end < doc.size() && !is_space(doc[name_end]) && doc[name_end] != '>' && doc[name_end] != '/') ++name_end;
    *root_name = std::string(doc.substr(i + 1, name_end - i - 1));
    char quote = 0;
    for (std::size_t j = name_end; j < doc.size(); ++j) {
        const char c = doc[j];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return doc[j - 1] == '/' ? std::string_view::npos : j + 1;
        }
    }
    return std::string_view::npos;
}

namespace {

constexpr std::size_t kMaxDamagedParts = 64;
constexpr std::size_t kStartSearch = 64 * 1024;  // the document's start is looked for in these first bytes

std::string read_bytes(int fd, std::int64_t from, std::size_t size) {
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(from + static_cast<std::int64_t>(got)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// True when the byte just before `offset` ends a tag: a point to resume at.
bool ends_a_tag(int fd, std::int64_t offset) { return offset > 0 && read_bytes(fd, offset - 1, 1) == ">"; }

}  // namespace

AuditFileRead read_audit_file_events(int fd, std::int64_t offset, std::string_view given_prefix,
                                     const EventCallback& on_event, std::int64_t* event_end) {
    AuditFileRead out;
    std::string prefix(given_prefix);
    std::int64_t start = offset;
    const bool resumed = offset > 0 || !prefix.empty();
    out.resumed = resumed;
    bool prefix_known = resumed;
    std::int64_t min_next = start + 1;
    std::string first_failure;
    // A file just made, nothing written yet: open, not broken.
    if (!resumed && read_bytes(fd, 0, 1).empty()) {
        out.open = true;
        return out;
    }
    for (;;) {
        ParseEnd end = parse_stream_to_end(on_event, PrefixedFile(prefix, fd, start), false, Mode::file, event_end,
                                           start - static_cast<std::int64_t>(prefix.size()));
        out.counts.windows += end.counts.windows;
        out.counts.ontap += end.counts.ontap;
        out.counts.plain += end.counts.plain;
        out.counts.ontap_events += end.counts.ontap_events;
        if (out.root.empty()) out.root = end.root_name;
        out.root_children += end.root_children;
        const auto to_file = [&](std::uint64_t input) {
            return static_cast<std::int64_t>(input) - static_cast<std::int64_t>(prefix.size()) + start;
        };
        // Where this part's sound events end: the last one's end tag, else the part's start.
        std::int64_t sound_end = start;
        if (end.last_event_end > prefix.size()) sound_end = to_file(end.last_event_end);
        if (!prefix_known) {
            // A whole read: the document's start is read from the file itself.
            std::string root;
            const std::string head = read_bytes(fd, 0, kStartSearch);
            const std::size_t prefix_end = document_start_end(head, &root);
            if (prefix_end != std::string::npos && root != "Event") {
                prefix = head.substr(0, prefix_end);
                prefix_known = true;
                if (end.last_event_end == 0) sound_end = static_cast<std::int64_t>(prefix_end);
            }
        }
        if (end.failure.empty()) {
            if (prefix_known && ends_a_tag(fd, sound_end)) out.resume_offset = sound_end;
            break;
        }
        // Nothing can be read on without the document's start: the whole file is refused.
        if (!prefix_known) throw XmlError(end.failure);
        if (first_failure.empty()) first_failure = end.failure;
        const OpenCheck check = check_open_end(prefix, fd, sound_end);
        if (check.open) {
            out.open = true;
            if (ends_a_tag(fd, sound_end)) out.resume_offset = sound_end;
            break;
        }
        std::int64_t damage_at = sound_end;
        if (check.failure_at > static_cast<std::int64_t>(prefix.size()))
            damage_at = check.failure_at - static_cast<std::int64_t>(prefix.size()) + sound_end;
        if (out.damage.empty()) {
            out.damage = check.failure.empty() ? end.failure : check.failure;
            out.damage_offset = damage_at;
        }
        ++out.damaged_parts;
        // Read on from the next event after the damage; the damaged part is left out.
        const std::int64_t next = out.damaged_parts < kMaxDamagedParts ? next_event_start(fd, std::max(damage_at, min_next)) : -1;
        if (next < 0) {
            if (ends_a_tag(fd, sound_end)) out.resume_offset = sound_end;
            // A damaged document that gave no events at all is refused, as it always was.
            if (out.counts.windows + out.counts.ontap + out.counts.plain + out.counts.ontap_events == 0 && !resumed)
                throw XmlError(first_failure);
            break;
        }
        start = next;
        min_next = next + 1;
    }
    out.prefix = prefix;
    return out;
}

std::string_view XmlElement::local_name() const { return tree_->nodes[index_].local; }
std::string_view XmlElement::namespace_uri() const { return tree_->nodes[index_].uri; }
XmlNamespace XmlElement::ns() const { return tree_->nodes[index_].ns; }

std::string XmlElement::tag() const {
    const Node& n = tree_->nodes[index_];
    if (n.uri.empty()) return std::string(n.local);
    return fmt::format("{{{}}}{}", n.uri, n.local);
}

std::optional<std::string_view> XmlElement::text() const {
    const Node& n = tree_->nodes[index_];
    if (n.text_len == 0) return std::nullopt;
    return tree_->slice(n.text_begin, n.text_len);
}

std::optional<std::string_view> XmlElement::attribute(std::string_view name) const {
    const Node& n = tree_->nodes[index_];
    for (std::uint32_t i = 0; i < n.attr_count; ++i) {
        const Attr& a = tree_->attrs[n.attr_begin + i];
        if (same_name(a.name, name)) return tree_->slice(a.begin, a.len);
    }
    return std::nullopt;
}

std::optional<XmlElement> XmlElement::parent() const {
    std::uint32_t p = tree_->nodes[index_].parent;
    if (p == kNone) return std::nullopt;
    return XmlElement(tree_, p);
}

void XmlElement::all_descendants(std::vector<XmlElement>& out) const {
    out.clear();
    const std::uint32_t end = tree_->nodes[index_].end;
    for (std::uint32_t i = index_ + 1; i < end; ++i) out.emplace_back(tree_, i);
}

std::optional<XmlElement> XmlElement::first_child() const {
    std::uint32_t c = tree_->nodes[index_].first_child;
    if (c == kNone) return std::nullopt;
    return XmlElement(tree_, c);
}

std::optional<XmlElement> XmlElement::next_sibling() const {
    std::uint32_t s = tree_->nodes[index_].next_sibling;
    if (s == kNone) return std::nullopt;
    return XmlElement(tree_, s);
}

std::vector<XmlElement> XmlElement::children() const {
    std::vector<XmlElement> out;
    for (std::uint32_t c = tree_->nodes[index_].first_child; c != kNone; c = tree_->nodes[c].next_sibling)
        out.emplace_back(tree_, c);
    return out;
}

std::optional<XmlElement> XmlElement::first_child(std::string_view local, XmlNamespace ns) const {
    for (std::uint32_t c = tree_->nodes[index_].first_child; c != kNone; c = tree_->nodes[c].next_sibling) {
        const Node& n = tree_->nodes[c];
        if (n.ns == ns && same_name(n.local, local)) return XmlElement(tree_, c);
    }
    return std::nullopt;
}

std::optional<XmlElement> XmlElement::first_descendant(std::string_view local, XmlNamespace ns) const {
    const std::uint32_t end = tree_->nodes[index_].end;
    for (std::uint32_t i = index_ + 1; i < end; ++i) {
        const Node& n = tree_->nodes[i];
        if (n.ns == ns && same_name(n.local, local)) return XmlElement(tree_, i);
    }
    return std::nullopt;
}

std::vector<XmlElement> XmlElement::descendants(std::string_view local, XmlNamespace ns) const {
    std::vector<XmlElement> out;
    descendants(local, ns, out);
    return out;
}

void XmlElement::descendants(std::string_view local, XmlNamespace ns, std::vector<XmlElement>& out) const {
    out.clear();
    const std::uint32_t end = tree_->nodes[index_].end;
    for (std::uint32_t i = index_ + 1; i < end; ++i) {
        const Node& n = tree_->nodes[i];
        if (n.ns == ns && same_name(n.local, local)) out.emplace_back(tree_, i);
    }
}

std::string XmlElement::serialize(std::size_t max_chars) const {
    std::string out;
    auto escape = [&out](std::string_view s, bool attr) {
        for (char c : s) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"':
                    if (attr) out += "&quot;";
                    else out.push_back(c);
                    break;
                default: out.push_back(c);
            }
        }
    };
    auto write = [&](auto&& self, std::uint32_t i, std::string_view parent_uri) -> void {
        if (out.size() >= max_chars) return;
        const Node& n = tree_->nodes[i];
        out.push_back('<');
        out += n.local;
        if (n.uri != parent_uri) {
            out += " xmlns=\"";
            escape(n.uri, true);
            out.push_back('"');
        }
        for (std::uint32_t a = 0; a < n.attr_count; ++a) {
            const Attr& at = tree_->attrs[n.attr_begin + a];
            out.push_back(' ');
            out += at.name;
            out += "=\"";
            escape(tree_->slice(at.begin, at.len), true);
            out.push_back('"');
        }
        if (n.text_len == 0 && n.first_child == kNone) {
            out += " />";
            return;
        }
        out.push_back('>');
        escape(tree_->slice(n.text_begin, n.text_len), false);
        for (std::uint32_t c = n.first_child; c != kNone; c = tree_->nodes[c].next_sibling) self(self, c, n.uri);
        out += "</";
        out += n.local;
        out.push_back('>');
    };
    write(write, index_, std::string_view());
    if (out.size() > max_chars) {
        // Cut on a character boundary.
        std::size_t cut = max_chars;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

EventTreeBuilder::EventTreeBuilder() : tree_(std::make_unique<EventTree>()), open_(kNone) {}
EventTreeBuilder::~EventTreeBuilder() = default;

void EventTreeBuilder::clear() {
    tree_->clear();
    open_ = kNone;
    depth_ = 0;
    root_closed_ = false;
}

void EventTreeBuilder::open_element(std::string_view local, std::string_view uri) {
    EventTree& t = *tree_;
    XmlNamespace ns = XmlNamespace::other;
    if (uri.empty()) ns = XmlNamespace::none;
    else if (t.nodes.empty() || uri == t.nodes[0].uri) ns = XmlNamespace::ontap;
    else if (uri == kWindowsEventNamespace) ns = XmlNamespace::windows;
    else if (uri == kOntapAuditNamespace) ns = XmlNamespace::ontap;
    open_ = t.append_node(local, uri, ns, open_);
    ++depth_;
}

void EventTreeBuilder::add_attribute(std::string_view name, std::string_view value) {
    EventTree& t = *tree_;
    t.attrs.push_back({name, static_cast<std::uint32_t>(t.chars.size()), static_cast<std::uint32_t>(value.size())});
    t.chars.append(value);
    ++t.nodes[open_].attr_count;
}

void EventTreeBuilder::add_text(std::string_view text) { tree_->append_text(open_, text); }

void EventTreeBuilder::close_element() {
    open_ = tree_->close_node(open_);
    --depth_;
    if (open_ == kNone) root_closed_ = true;
}

std::size_t EventTreeBuilder::nodes() const { return tree_->nodes.size(); }

std::optional<XmlElement> EventTreeBuilder::event() const {
    if (!root_closed_ || tree_->nodes.empty() || tree_->nodes[0].local != "Event") return std::nullopt;
    return XmlElement(tree_.get(), 0);
}

EventCounts read_audit_events(const std::string& path, const EventCallback& on_event) {
    FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) throw XmlError(fmt::format("cannot open file: {}", std::strerror(errno)));
    return read_audit_events_from_fd(file.fd, on_event);
}

EventCounts read_audit_events_from_fd(int fd, const EventCallback& on_event) {
    std::vector<char> buffer(64 * 1024);  // small enough to stay in the cache while parsed
    return parse_stream(on_event, [&](const char*& data, std::size_t& size) {
        for (;;) {
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw XmlError(fmt::format("cannot read file: {}", std::strerror(errno)));
            data = buffer.data();
            size = static_cast<std::size_t>(n);
            return n > 0;
        }
    });
}

EventCounts read_audit_events_from_memory(std::string_view document, const EventCallback& on_event) {
    bool given = false;
    return parse_stream(on_event, [&](const char*& data, std::size_t& size) {
        if (given || document.empty()) return false;
        given = true;
        data = document.data();
        size = document.size();
        return true;
    });
}

bool read_event_document(std::string_view document, const std::function<void(const XmlElement& event)>& on_event) {
    bool given = false, delivered = false;
    const EventCallback root_only = [&](const XmlElement& event, EventDialect) {
        if (event.parent()) return;  // an Event nested in the record is part of it, not another one
        delivered = true;
        on_event(event);
    };
    parse_stream(
        root_only,
        [&](const char*& data, std::size_t& size) {
            if (given || document.empty()) return false;
            given = true;
            data = document.data();
            size = document.size();
            return true;
        },
        true);
    return delivered;
}

}  // namespace qv::audit
