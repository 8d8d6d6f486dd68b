#pragma once
// Reading a program's JSON configuration file.

#include <stdexcept>
#include <string>

#include "quorvelmar/json.h"

namespace qv {

// A configuration file that is missing or does not hold valid JSON. Raised only by
// load_json_config; its message names the path as the caller gave it.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The parsed JSON value of the file at `config_path` (UTF-8; a later duplicate member wins).
// Throws ConfigError "Config not found: {path}" when the file does not exist and "Invalid JSON in
// config: {path}" when the content is not one JSON value (an empty file, only white space, and a
// leading byte-order mark included). Any other failure to read (no permission, a directory, bytes
// that are not UTF-8) throws the reader's own error: std::system_error or std::runtime_error.
Json load_json_config(const std::string& config_path);

}  // namespace qv
