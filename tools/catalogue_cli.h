#pragma once
// Command-line plumbing of the catalogue tool: the two failures that map to exit statuses,
// argument parsing against a per-command description, and aligned text tables.
// Header-only: included by catalogue.cpp and its helpers (catalogue_migrate, partition_prune).

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelmar/text.h"

namespace qv::tools {

// Bad usage: exit status 2, with a pointer to the command's help.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The operation could not be done: exit status 1.
class OperationFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct OptionSpec {
    std::string name;        // "--hours"
    std::string value_name;  // "N"; empty for a flag
    std::string help;
};

struct CommandSpec {
    std::string name;
    std::vector<std::string> arguments;  // "PATTERN", "[DESCRIPTION]": optional ones in brackets
    std::string summary;                 // one line for the tool's help
    std::string details;                 // the command's own help, after the usage line
    std::vector<OptionSpec> options;
};

struct ParsedCommand {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> options;  // flags map to ""
    bool help = false;

    bool has(const std::string& name) const { return options.count(name) != 0; }
    std::optional<std::string> value(const std::string& name) const {
        auto it = options.find(name);
        if (it == options.end()) return std::nullopt;
        return it->second;
    }
};

inline std::size_t required_arguments(const CommandSpec& syntax) {
    return static_cast<std::size_t>(std::count_if(syntax.arguments.begin(), syntax.arguments.end(),
                                                  [](const std::string& a) { return a.empty() || a.front() != '['; }));
}

// Options may stand anywhere after the command, as "--name VALUE" or "--name=VALUE"; "--" ends
// them, so that an argument may itself begin with "-". "-h" and "--help" ask for help.
inline ParsedCommand parse_command(const CommandSpec& syntax, const std::vector<std::string>& argv) {
    ParsedCommand out;
    bool options_done = false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (options_done || a.size() < 2 || a[0] != '-') {
            out.arguments.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        if (a == "-h" || a == "--help") {
            out.help = true;
            continue;
        }
        std::string name = a, value;
        bool inline_value = false;
        if (auto eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inline_value = true;
        }
        auto opt = std::find_if(syntax.options.begin(), syntax.options.end(), [&](const OptionSpec& o) { return o.name == name; });
        if (opt == syntax.options.end()) throw UsageError("unknown option '" + name + "' for '" + syntax.name + "'");
        if (opt->value_name.empty()) {
            if (inline_value) throw UsageError("option '" + name + "' takes no value");
        } else if (!inline_value) {
            if (i + 1 >= argv.size()) throw UsageError("option '" + name + "' needs a value (" + opt->value_name + ")");
            value = argv[++i];
        }
        out.options[name] = value;
    }
    if (out.help) return out;
    if (out.arguments.size() < required_arguments(syntax)) {
        std::string missing;
        for (std::size_t i = out.arguments.size(); i < syntax.arguments.size(); ++i)
            if (syntax.arguments[i].front() != '[') missing += (missing.empty() ? "" : " ") + syntax.arguments[i];
        throw UsageError("'" + syntax.name + "' needs " + missing);
    }
    if (out.arguments.size() > syntax.arguments.size())
        throw UsageError("'" + syntax.name + "' takes at most " + std::to_string(syntax.arguments.size()) +
                         " argument(s); unexpected '" + out.arguments[syntax.arguments.size()] + "'");
    return out;
}

// A whole number of at least `min`, written in decimal digits only.
inline long parse_whole_number(const std::string& text, const std::string& what, long min, long max = 1000000000L) {
    if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw UsageError(what + " must be a whole number, not '" + text + "'");
    long n = std::stol(text);
    if (n < min || n > max)
        throw UsageError(what + " must be between " + std::to_string(min) + " and " + std::to_string(max));
    return n;
}

// Text from the database or a feed, made safe for a terminal: control characters (escape
// sequences included) become "?", invalid UTF-8 becomes U+FFFD.
inline std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = decode_utf8(text, pos);
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) out.push_back('?');
        else append_utf8(out, c);
    }
    return out;
}

inline std::size_t display_width(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) decode_utf8(text, pos);
    return n;
}

// Columns separated by two spaces, a heading line, numbers right-aligned where asked. The last
// column is not padded, so long descriptions do not drag trailing blanks along.
class Table {
public:
    explicit Table(std::vector<std::string> headings, std::vector<bool> right_aligned = {})
        : headings_(std::move(headings)), right_(std::move(right_aligned)) {
        right_.resize(headings_.size(), false);
    }

    void add(std::vector<std::string> cells) {
        cells.resize(headings_.size());
        for (auto& c : cells) c = printable(c);
        rows_.push_back(std::move(cells));
    }
    bool empty() const { return rows_.empty(); }

    std::string render(const std::string& indent = "") const {
        std::vector<std::size_t> width(headings_.size());
        for (std::size_t j = 0; j < headings_.size(); ++j) width[j] = display_width(headings_[j]);
        for (const auto& r : rows_)
            for (std::size_t j = 0; j < r.size(); ++j) width[j] = std::max(width[j], display_width(r[j]));
        std::string out;
        auto line = [&](const std::vector<std::string>& cells) {
            std::string l = indent;
            for (std::size_t j = 0; j < cells.size(); ++j) {
                std::size_t pad = width[j] - display_width(cells[j]);
                bool last = j + 1 == cells.size();
                if (right_[j]) l += std::string(pad, ' ') + cells[j];
                else l += cells[j] + (last ? "" : std::string(pad, ' '));
                if (!last) l += "  ";
            }
            while (!l.empty() && l.back() == ' ') l.pop_back();
            out += l + "\n";
        };
        line(headings_);
        for (const auto& r : rows_) line(r);
        return out;
    }

private:
    std::vector<std::string> headings_;
    std::vector<bool> right_;
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace qv::tools
