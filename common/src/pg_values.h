#pragma once
// Conversions between Values and the server's text forms: result texts into typed values,
// parameters into the texts and type OIDs they are bound as, and values as COPY text fields.
// The statement path and the COPY path write a value the same way. Internal to the database layer.

#include <libpq-fe.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelmar/database.h"

namespace qv {

// Rows of a finished result as row maps with typed values.
Rows rows_from_result(const PGresult* res);

// The text form in which the server reads a value (nullopt for null): instants as ISO text with
// "+00:00", local times as ISO text, lists as text[] literals, maps as JSON text.
std::optional<std::string> sql_text(const Value& v);
// A text[] literal with every element quoted and escaped; null elements as NULL, nested lists as
// inner dimensions.
std::string text_array_literal(const List& items);

// Statement parameters ready for PQexecParams. Integers bind as int4 when they fit, else int8;
// texts, maps and nulls untyped, so the server reads them as the type of their place.
struct BoundParams {
    std::vector<std::optional<std::string>> texts;
    std::vector<const char*> values;
    std::vector<Oid> types;

    explicit BoundParams(const Params& params);
};

// One field in COPY text format: backslash, tab, newline and carriage return escaped.
void append_copy_text(std::string& out, std::string_view s);
// A value as the same text sql_text gives, escaped; null (or absent) as \N.
void append_copy_value(std::string& out, const Value* v);

}  // namespace qv
