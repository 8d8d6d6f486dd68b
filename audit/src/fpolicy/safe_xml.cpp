/*
 * Parses XML text into a libxml2 tree under strict limits and offers read-only helpers to walk it.
 * The Document constructor throws MessageError for text that is malformed, has a DTD or is nested
 * too deeply, and the recursive helpers rely on that depth limit. Node pointers belong to the
 * Document and are valid only while it lives. The helpers accept a null node and give an empty
 * result, so lookups can be chained without checks.
 */
#include "safe_xml.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <mutex>

#include <fmt/format.h>

#include "quorvelmar/audit/fpolicy/message.h"
#include "quorvelmar/text.h"

namespace qv::audit::fpolicy::xml {

namespace {

// Goes down to the first child, else on to the next sibling, else up until an ancestor has one.
// The root counts as 1, so <a><b/></a> gives 2.
int depth_of(const xmlNode* root) {
    int deepest = 0;
    // Iterative: the parser has already bounded the depth, but the walk must not recurse on it.
    const xmlNode* node = root;
    int depth = 1;
    while (node) {
        deepest = std::max(deepest, depth);
        if (node->children && node->type == XML_ELEMENT_NODE) {
            node = node->children;
            ++depth;
            continue;
        }
        // Climbing stops at the root, so nodes that follow the root element in the document are
        // not walked.
        while (node && !node->next && node != root) {
            node = node->parent;
            --depth;
        }
        if (!node || node == root) break;
        node = node->next;
    }
    return deepest;
}

}  // namespace

Document::Document(std::string_view text, std::string_view what) {
    static std::once_flag init;
    // libxml2's global state is set up once per process, before the first parse, since connections
    // run on threads of their own.
    std::call_once(init, [] { xmlInitParser(); });
    // No XML_PARSE_NOENT (entities stay unexpanded), no DTD loading, no network, no huge texts.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    // xmlReadMemory takes its length as an int, so a longer text would be cut or turned negative
    // by the cast below.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw MessageError(fmt::format("{}: too long", what));
    doc_.reset(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, options));
    if (!doc_) {
        // XML_PARSE_NOERROR only silences the printing; the error is still kept and gives the
        // reason here.
        const xmlError* e = xmlGetLastError();
        std::string reason = e && e->message ? std::string(trim(std::string_view(e->message))) : std::string("not well-formed");
        throw MessageError(fmt::format("{} is not well-formed XML: {}", what, reason));
    }
    if (doc_->intSubset || doc_->extSubset) throw MessageError(fmt::format("{} has a DTD, which is refused", what));
    if (!root()) throw MessageError(fmt::format("{} has no root element", what));
    if (depth_of(root()) > kMaxDepth)
        throw MessageError(fmt::format("{} is nested deeper than {} elements", what, kMaxDepth));
}

// For an element with a declared namespace prefix libxml2 keeps only the local part here, so
// <x:Path> compares equal to "Path". The view points into the tree.
std::string_view name(const xmlNode* node) {
    return node && node->name ? std::string_view(reinterpret_cast<const char*>(node->name)) : std::string_view();
}

// Joins the node's direct text only, not that of child elements: a<!--x-->b gives "ab".
std::string text(const xmlNode* node) {
    std::string out;
    if (!node) return out;
    for (const xmlNode* c = node->children; c; c = c->next)
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
            out += reinterpret_cast<const char*>(c->content);
    return out;
}

const xmlNode* child(const xmlNode* node, std::string_view local) {
    if (!node) return nullptr;
    for (const xmlNode* c = node->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && name(c) == local) return c;
    return nullptr;
}

std::vector<const xmlNode*> children(const xmlNode* node, std::string_view local) {
    std::vector<const xmlNode*> out;
    if (!node) return out;
    for (const xmlNode* c = node->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && name(c) == local) out.push_back(c);
    return out;
}

std::vector<const xmlNode*> element_children(const xmlNode* node) {
    std::vector<const xmlNode*> out;
    if (!node) return out;
    for (const xmlNode* c = node->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) out.push_back(c);
    return out;
}

// Depth first, so the match that starts earliest in the document is returned. `node` itself is not
// tested.
const xmlNode* descendant(const xmlNode* node, std::string_view local) {
    if (!node) return nullptr;
    for (const xmlNode* c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (name(c) == local) return c;
        if (const xmlNode* d = descendant(c, local)) return d;  // depth bounded by Document
    }
    return nullptr;
}

// An element that is present but blank gives an empty string, so callers can tell it from a
// missing one.
std::optional<std::string> child_text(const xmlNode* node, std::string_view local) {
    const xmlNode* c = child(node, local);
    if (!c) return std::nullopt;
    return std::string(trim(text(c)));
}

// An element without child elements becomes its trimmed text, another one an object. Attributes,
// and text beside child elements, are not carried over. Repeated names fold into a list:
// <p><a>1</a><a>2</a></p> gives {"a": ["1", "2"]}.
Json to_json(const xmlNode* node) {
    const std::vector<const xmlNode*> kids = element_children(node);
    if (kids.empty()) return Json(std::string(trim(text(node))));
    Json out = Json::object();
    for (const xmlNode* k : kids) {
        const std::string key(name(k));
        Json value = to_json(k);
        auto it = out.find(key);
        if (it == out.end()) {
            out[key] = std::move(value);
        } else {
            if (!it->is_array()) {  // to_json gives no lists of its own: this is the second
                // Moved out first, because the next assignment replaces the value with the list
                // that is to hold it.
                Json first = std::move(*it);
                *it = Json::array();
                it->push_back(std::move(first));
            }
            it->push_back(std::move(value));
        }
    }
    return out;
}

}  // namespace qv::audit::fpolicy::xml
