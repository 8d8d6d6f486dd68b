#pragma once
// What the fuzz targets over outside JSON check on every value the parser accepts.

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "quorvelmar/json.h"
#include "quorvelmar/text.h"

namespace qv::fuzz {

struct Shape {
    int depth = 0;            // levels of arrays and objects
    bool non_finite = false;  // a number too large for a double ("1e999"), written as "Infinity"
};

// Counted without recursion: the count is what must not recurse.
inline Shape shape_of(const Json& root) {
    Shape shape;
    std::vector<std::pair<const Json*, int>> stack{{&root, 0}};
    while (!stack.empty()) {
        auto [v, depth] = stack.back();
        stack.pop_back();
        if (v->is_number_float() && !std::isfinite(v->get<double>())) shape.non_finite = true;
        if (!v->is_structured()) continue;
        shape.depth = std::max(shape.depth, depth + 1);
        for (const Json& item : *v) stack.emplace_back(&item, depth + 1);
    }
    return shape;
}

// Every writer and conversion a parsed outside value goes through, with their round trips.
inline void check_parsed(const Json& v) {
    const Shape shape = shape_of(v);
    check(shape.depth <= kMaxJsonDepth, "depth within the limit");
    const std::string compact = to_json_text(v);
    const std::string indented = to_json_text_indented(v);
    if (!shape.non_finite) {
        check(parse_json(compact) == v, "compact text reads back as the same value");
        check(parse_json(indented) == v, "indented text reads back as the same value");
    }
    check(to_json_text(to_json(from_json(v))).size() > 0, "value conversion");
    const Json copy = v;
    check(copy == v, "copy");
    const std::string shown = log_safe_text(compact);
    check(is_log_safe(shown) && shown.size() <= kMaxLogTextBytes, "log-safe text");
}

}  // namespace qv::fuzz
