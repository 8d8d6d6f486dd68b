#pragma once
// Streaming reader of audit XML documents. The document is parsed with namespace processing by
// libxml2's SAX2 interface as it is read, so a whole file never sits in memory as a tree: only the subtree
// of the event being read is kept. Every Event element below the root (Windows, ONTAP, NetApp
// events or no namespace) is handed to a callback in document order, as a small read-only element
// tree.
//
// Only well-formed, namespace-well-formed documents are accepted; anything else throws XmlError.
// Outside input: no DTD or external entity is ever loaded, nothing touches the network, and entity
// expansion is bounded.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::audit {

inline constexpr std::string_view kWindowsEventNamespace = "http://schemas.microsoft.com/win/2004/08/events/event";
inline constexpr std::string_view kOntapAuditNamespace = "http://www.netapp.com/schemas/ONTAP/2007/AuditLog";
// ONTAP events as rendered from EVTX. Within an Event of this namespace (up to a nested Event of
// another kind) its elements report ns() == ontap, so that they read like ONTAP's; elsewhere other.
inline constexpr std::string_view kOntapEventsNamespace = "http://schemas.netapp.com/events/event";

enum class XmlNamespace : std::uint8_t { none, windows, ontap, other };

// The kinds of events, in the order in which a file's events are chosen: NetApp events-namespace
// events only when a file holds none of the other three.
enum class EventDialect : std::uint8_t { windows = 0, ontap = 1, plain = 2, ontap_events = 3 };

// A document that cannot be read or is not well-formed. what(): the reason, with its line.
class XmlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EventTree;

// One element of an event's subtree. A handle: valid only while the callback that received it runs.
class XmlElement {
public:
    XmlElement(const EventTree* tree, std::uint32_t index) : tree_(tree), index_(index) {}

    std::string_view local_name() const;
    // Empty for an element without namespace.
    std::string_view namespace_uri() const;
    XmlNamespace ns() const;
    // "{uri}local", or "local" without namespace.
    std::string tag() const;
    // Character data between the start tag and the first child element or end tag; nullopt when
    // there is none (an empty element).
    std::optional<std::string_view> text() const;
    // Value of the attribute `name` that has no namespace; nullopt when absent.
    std::optional<std::string_view> attribute(std::string_view name) const;

    std::optional<XmlElement> parent() const;  // nullopt for the event itself
    std::optional<XmlElement> first_child() const;
    std::optional<XmlElement> next_sibling() const;
    std::vector<XmlElement> children() const;
    // First direct child / first descendant in document order with that local name and namespace.
    std::optional<XmlElement> first_child(std::string_view local, XmlNamespace ns) const;
    std::optional<XmlElement> first_descendant(std::string_view local, XmlNamespace ns) const;
    // Every descendant with that local name and namespace, in document order.
    std::vector<XmlElement> descendants(std::string_view local, XmlNamespace ns) const;
    // The same into `out` (cleared first), for callers that reuse one vector.
    void descendants(std::string_view local, XmlNamespace ns, std::vector<XmlElement>& out) const;
    // Every descendant in document order, into `out` (cleared first).
    void all_descendants(std::vector<XmlElement>& out) const;
    bool operator==(const XmlElement& other) const { return tree_ == other.tree_ && index_ == other.index_; }

    // The element as XML text (tags, attributes and texts as kept), cut at `max_chars` bytes.
    std::string serialize(std::size_t max_chars) const;

private:
    const EventTree* tree_;
    std::uint32_t index_;
};

struct EventCounts {
    std::size_t windows = 0;
    std::size_t ontap = 0;
    std::size_t plain = 0;
    std::size_t ontap_events = 0;
};

using EventCallback = std::function<void(const XmlElement& event, EventDialect dialect)>;

// Streams the file at `path` and calls `on_event` for every Event element below the root, in
// document order (an event nested in another comes after it). Returns the counts of the four
// kinds. Throws XmlError when the file cannot be read or is not well-formed; exceptions thrown by
// `on_event` stop the parse and are rethrown unchanged. Events may already have been delivered when
// it throws: callers that want all-or-nothing must hold their results until it returns.
EventCounts read_audit_events(const std::string& path, const EventCallback& on_event);
// The same from an open descriptor, read from its current offset to its end; not closed here.
EventCounts read_audit_events_from_fd(int fd, const EventCallback& on_event);
// The same for a document in memory.
EventCounts read_audit_events_from_memory(std::string_view document, const EventCallback& on_event);

// What a read of an audit file found besides its events, in the file's own byte offsets.
struct AuditFileRead {
    EventCounts counts;
    bool resumed = false;           // read from an offset behind a given prefix
    std::string root;               // the root element's local name; empty when none was read
    std::size_t root_children = 0;  // elements directly below the root
    // Just after the end tag of the last complete event read (when none, after the root's start
    // tag, or the offset read from): where a read of the grown file goes on, behind `prefix`.
    // Unset when the document cannot be read on from a point (its start not found in its first
    // 64 KiB, or its root an event itself).
    std::optional<std::int64_t> resume_offset;
    std::string prefix;  // the document from its first byte to the end of its root's start tag
    // The file ends inside its root, its last event perhaps half written: a file still being
    // written. Not damage: the rest is read once it is there.
    bool open = false;
    // The first damage (what libxml2 found) and the byte it was found at; empty when none. The
    // events before it are delivered, and reading goes on at the next event start tag after it.
    std::string damage;
    std::int64_t damage_offset = -1;
    std::size_t damaged_parts = 0;
};

// Reads the events of the audit file at `fd` (read with pread) from `offset`, with `prefix` (the
// document's start up to its root's start tag, as AuditFileRead::prefix gives it) standing for
// the bytes before it; offset 0 and no prefix: the whole file. Unlike read_audit_events it keeps
// what is sound: a file that ends inside its root is open, not broken; a damaged part is named and
// left out. A document whose root is itself an Event is read as that one event. Throws XmlError
// only when nothing can be read: the document's start is not found (not XML, no root) or it is
// damaged before any event with nothing readable after it. Exceptions thrown by `on_event` stop
// the read and are rethrown unchanged. `event_end`, when given, holds the file offset just after
// the end tag of the outermost event whose events are being delivered, while on_event runs for them.
AuditFileRead read_audit_file_events(int fd, std::int64_t offset, std::string_view prefix, const EventCallback& on_event,
                                     std::int64_t* event_end = nullptr);

// The end of the document's start (its first byte to the end of its root's start tag), past the
// declaration, comments and processing instructions, and the root's name in `root`;
// std::string_view::npos when not within `head`, for an empty root (`<r/>`) or a document type.
std::size_t document_start_end(std::string_view head, std::string* root);

// Builds the tree of one event document element by element, for readers of other encodings than
// XML text (the EVTX reader's binary XML). Elements are classified as read_event_document
// classifies them: those in the root's own namespace read as ONTAP's. Local names, attribute names
// and URIs are kept as views and must stay valid until the next clear(); texts and values are copied.
class EventTreeBuilder {
public:
    EventTreeBuilder();
    ~EventTreeBuilder();
    EventTreeBuilder(const EventTreeBuilder&) = delete;
    EventTreeBuilder& operator=(const EventTreeBuilder&) = delete;

    void clear();
    void open_element(std::string_view local, std::string_view uri);
    // An attribute without namespace of the element opened last, before its text and children.
    void add_attribute(std::string_view name, std::string_view value);
    // Character data of the open element: its text while no child element has started.
    void add_text(std::string_view text);
    void close_element();
    std::size_t nodes() const;
    std::size_t depth() const { return depth_; }
    // The root once it is closed, when its local name is "Event".
    std::optional<XmlElement> event() const;

private:
    std::unique_ptr<EventTree> tree_;
    std::uint32_t open_;
    std::size_t depth_ = 0;
    bool root_closed_ = false;
};

// A document whose root element is one event, as an EVTX record renders it. Elements in the root's
// own namespace, whichever it is, are read as ONTAP's (ns() == XmlNamespace::ontap, namespace_uri()
// as written), so the ONTAP field rules find System and EventData in it. Calls `on_event` with the
// root when its local name is "Event" and returns whether it did. Throws XmlError as above.
bool read_event_document(std::string_view document, const std::function<void(const XmlElement& event)>& on_event);

}  // namespace qv::audit
