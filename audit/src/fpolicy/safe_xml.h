#pragma once
// The one way FPolicy bodies are parsed: libxml2 on a document in memory with no network, no DTD
// (a document with one is refused, so no entity is ever defined or expanded) and a depth bound.
// Helpers read the resulting tree by local name.

#include <libxml/tree.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelmar/json.h"

namespace qv::audit::fpolicy::xml {

// Elements nested deeper than this are refused (the documented bodies use about ten levels).
inline constexpr int kMaxDepth = 32;

class Document {
public:
    // Throws MessageError naming `what` when the text is not a well-formed document, has a DTD or
    // is nested deeper than kMaxDepth.
    Document(std::string_view text, std::string_view what);
    const xmlNode* root() const { return xmlDocGetRootElement(doc_.get()); }

private:
    struct Free {
        void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
    };
    std::unique_ptr<xmlDoc, Free> doc_;
};

std::string_view name(const xmlNode* node);
// The concatenated text children of an element.
std::string text(const xmlNode* node);
const xmlNode* child(const xmlNode* node, std::string_view local);
std::vector<const xmlNode*> children(const xmlNode* node, std::string_view local);
std::vector<const xmlNode*> element_children(const xmlNode* node);
// The first descendant in document order with that name.
const xmlNode* descendant(const xmlNode* node, std::string_view local);
std::optional<std::string> child_text(const xmlNode* node, std::string_view local);
// The element as JSON: leaves as their text, others as objects; a name repeated becomes a list.
Json to_json(const xmlNode* node);

}  // namespace qv::audit::fpolicy::xml
