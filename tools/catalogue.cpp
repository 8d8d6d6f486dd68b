// catalogue: the operator's tool over the shared library. Manages the ransomware pattern catalogue
// (velmar_extensions), runs a feed update cycle on demand, checks a file name the way the
// collector does, shows the dashboard statistics and prunes old events and threat findings.
//
// Reads the core's configuration (config/core_config.json beside the program, or --config PATH).
// Exit status: 0 success, 1 the operation failed, 2 bad usage. Results go to standard output,
// errors and the library's warnings to standard error.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue_cli.h"
#include "catalogue_migrate.h"
#include "finding_commands.h"
#include "partition_prune.h"
#include "response_commands.h"
#include "test_alert.h"
#include "dashboard_stats.h"
#include "quorvelmar/audit/match/ransomware_classifier.h"
#include "quorvelmar/audit/match/wildcard.h"
#include "quorvelmar/config.h"
#include "quorvelmar/database.h"
#include "quorvelmar/json.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/outputs/output_settings.h"
#include "quorvelmar/pattern_catalogue.h"
#include "quorvelmar/process.h"
#include "quorvelmar/ransomware_updater.h"
#include "quorvelmar/settings_reader.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"
#include "quorvelmar/value.h"

namespace fs = std::filesystem;

namespace {

using namespace qv;
using tools::CommandSpec;
using tools::OperationFailed;
using tools::ParsedCommand;
using tools::Table;
using tools::UsageError;

// Turns a command line into one operator action: main hands the arguments to run, which takes out
// the global options, finds the entry in the commands() table, parses the rest against that
// entry's syntax and calls its handler. Handlers share a Tool that builds the settings, the
// database, the catalogue and the updater on first request, so help and syntax errues end before
// the configuration or the database is touched. Handlers print results themselves and report
// trouble by throwing UsageError or OperationFailed. main alone turns these into a message on
// standard error and an exit status.
constexpr int kExitOk = 0;
// A handler seldom returns this itself, as throwing OperationFailed leads main to the same status.
// An interrupted prune does return it, so a script can tell a partial run from a complete one.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Rows per transaction when --batch-size is absent. A larger batch means fewer commits but a
// longer wait before an interruption takes effect, because the stop request is looked at only
// between batches.
constexpr long kDefaultPruneBatch = 10000;


// The library's log lines on standard error, short ("WARNING RA: ...").
class ToolLogOutput : public log::Output {
public:
    // run passes INFO with --verbose and WARNING otherwise; cmd_update may lower the level later
    // through Tool::log().
    explicit ToolLogOutput(int least_level) : log::Output(least_level) {}

protected:
    // Builds the whole line first and sends it straight to the descriptor, bypassing std::cerr.
    // write(2) may accept only part of the buffer, so the loop resumes at the first unsent byte;
    // an error or a zero result drops the rest of the line, so logging can't hold up a command.
    void write(const log::Record& r) override {
        std::string line = log::level_name(r.level) + " " + r.logger + ": " + tools::printable(r.message) + "\n";
        for (std::size_t done = 0; done < line.size();) {
            ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }
};

const fs::path& program_dir() { return process::program_directory(); }

// What the commands share: the configuration, the database and the updater, each made on first use.
class Tool {
public:
    // Only stores its arguments. Nothing is read or opened here, so constructing a Tool can't fail
    // because of a bad configuration or an unreachable server.
    Tool(fs::path config_path, std::shared_ptr<ToolLogOutput> log) : config_path_(std::move(config_path)), log_(std::move(log)) {}

    // The settings the commands use, read once from the file: the database, the updater, the
    // outputs (as written: only test-alert reads them) and response.dismiss_days. The core's
    // other keys are the core's, so unknown keys are not warned about here.
    struct Settings {
        DatabaseSettings database;
        UpdaterSettings updater;
        // Kept as raw JSON so that a mistake in the alerting section surfaces in cmd_test_alert,
        // where it is parsed, and doesn't stop the other commands.
        Json alerting;  // null when absent
        int dismiss_days = 7;  // response.dismiss_days: 1 to 3650
    };
    // The result is filled in a local object and moved into settings_ only when every section has
    // been read, so a failure never leaves half-read settings behind. Reading the file and
    // interpreting its sections are caught separately, which lets the message say whether the file
    // could not be loaded or a setting in it was refused. The returned reference stays valid as
    // long as the Tool, since settings_ is assigned once.
    const Settings& settings() {
        if (!settings_) {
            Json document;
            try {
                document = load_json_config(config_path_.string());
            } catch (const std::exception& e) {
                throw OperationFailed(std::string("cannot read the configuration: ") + e.what());
            }
            try {
                SettingsReader reader(document);
                SettingsNode root = reader.root();
                Settings s;
                s.database = DatabaseSettings::read(root["database"]);
                s.updater = UpdaterSettings::read(root["ransomware_auto_update"]);
                s.alerting = root["alerting"].as_is();
                s.dismiss_days = static_cast<int>(root["response"].map()["dismiss_days"].integer(7, 1, 3650));
                settings_ = std::move(s);
            } catch (const SettingsError& e) {
                throw OperationFailed("the configuration " + config_path_.string() + ": " + e.what());
            }
        }
        return *settings_;
    }

    // Opens the database at the first call and returns the same object afterwards. This goes
    // through settings() first, so a configuration error is reported before any attempt to open
    // the database.
    QuorVelmarDB& db() {
        if (!db_) {
            const DatabaseSettings& database = settings().database;
            try {
                db_ = create_database(database);
            } catch (const std::exception& e) {
                throw OperationFailed(std::string("cannot open the database: ") + e.what());
            }
        }
        return *db_;
    }

    // Works on the connection provider of db(), so the first call also opens the database and can
    // throw OperationFailed for that reason.
    PatternCatalogue& catalogue() {
        if (!catalogue_) catalogue_ = std::make_unique<PatternCatalogue>(db().connection_provider());
        return *catalogue_;
    }

    // The updater writes its backups where the core keeps its own: beside the installed program.
    RansomwareUpdater& updater() {
        if (!updater_) updater_ = std::make_unique<RansomwareUpdater>(db().connection_provider(), settings().updater, backup_dir());
        return *updater_;
    }

    // The updater writes to this directory and cmd_status looks for the latest backup in it. Both
    // must go through this function, or status would report on a directory the updater doesn't
    // use.
    static fs::path backup_dir() { return program_dir() / "backups" / "ransomware_extensions"; }

    ToolLogOutput& log() { return *log_; }
    const fs::path& config_path() const { return config_path_; }

private:
    fs::path config_path_;
    // The same object is registered with the logging library in run, so a level changed through
    // log() applies to the library's messages at once.
    std::shared_ptr<ToolLogOutput> log_;
    std::optional<Settings> settings_;
    // Must stay declared before catalogue_ and updater_. Members are destroyed in reverse order,
    // so those two, which were built on this database's connection provider, are gone before the
    // database itself.
    std::unique_ptr<QuorVelmarDB> db_;
    std::unique_ptr<PatternCatalogue> catalogue_;
    std::unique_ptr<RansomwareUpdater> updater_;
};

void print_json(const Json& j) { std::cout << to_json_text_indented(j, 2) << "\n"; }

// "2024-03-01T10:00:00.123456" -> "2024-03-01 10:00:00"
std::string iso_for_people(const std::string& iso) {
    // 19 characters are the length of "2024-03-01T10:00:00", so fractions and any zone suffix fall
    // away without a time conversion. A shorter text is kept whole, and the size test protects the
    // access to index 10 when only a date is given.
    std::string s = iso.substr(0, std::min<std::size_t>(iso.size(), 19));
    if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
    return s;
}

// Renders a database value for a table cell. Null becomes an empty cell, an instant is converted
// to local time while a local time is shown as it is, and a list is flattened by calling this
// function on each item. Whatever fits none of these cases falls through to to_display_string.
std::string cell(const Value& v) {
    if (v.is_null()) return "";
    if (v.is_instant()) return format_local_seconds(to_local(v.as_instant()));
    if (v.is_local_time()) return format_local_seconds(v.as_local_time());
    if (v.is_text()) return v.as_text();
    if (v.is_int()) return std::to_string(v.as_int());
    if (v.is_list()) {
        std::string out;
        for (const Value& item : v.as_list()) out += (out.empty() ? "" : ", ") + cell(item);
        return out;
    }
    return to_display_string(v);
}

std::string join(const std::vector<std::string>& items, const std::string& sep = ", ") {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
    return out;
}

// ---------------------------------------------------------------------------------- commands

// PATTERN as an extension in its normal form, or --pattern TEXT as a wildcard kept as written;
// the other positional argument is the description. Refusals are failures (status 1).
std::string pattern_argument(const ParsedCommand& cmd, const std::string& command, bool refuse, std::size_t& next) {
    // On return, next is the index of the first positional argument that doesn't belong to the
    // pattern: 0 with --pattern, where the text came from the option, and 1 when arguments[0] was
    // the pattern. cmd_add reads the description there, so "add lock note" finds "note" at index 1
    // and "add --pattern *x* note" finds it at index 0.
    next = 0;
    std::optional<std::string> written = cmd.value("--pattern");
    if (written) {
        const std::size_t allowed = command == "add" ? 1 : 0;  // DESCRIPTION
        if (cmd.arguments.size() > allowed)
            throw UsageError("with --pattern, '" + command + "' takes " + (allowed ? "only DESCRIPTION" : "no PATTERN"));
        // With refuse false the text is brought only to the lower-case, trimmed form and isn't
        // validated. That way remove can still name a stored pattern that add would turn down
        // today.
        if (!refuse) return to_lower(trim(*written));
    } else if (cmd.arguments.empty()) {
        throw UsageError("'" + command + "' needs PATTERN (or --pattern TEXT)");
    } else {
        next = 1;
        if (!refuse) return PatternCatalogue::normal_form(cmd.arguments[0]);
    }
    try {
        // Only the refuse path gets here. Both functions can throw InvalidPattern, which becomes a
        // failure with status 1 and not a usage error, since the command line itself was well
        // formed.
        return written ? PatternCatalogue::written_pattern(*written) : PatternCatalogue::manual_pattern(cmd.arguments[0]);
    } catch (const InvalidPattern& e) {
        throw OperationFailed(std::string("refused: ") + tools::printable(e.what()));
    }
}

int cmd_add(Tool& tool, const ParsedCommand& cmd) {
    std::size_t next = 0;
    // The pattern is settled before tool.catalogue() is called, so a refused pattern is reported
    // without opening the database.
    const std::string pattern = pattern_argument(cmd, "add", true, next);
    std::optional<std::string> description;
    if (cmd.arguments.size() > next) description = cmd.arguments[next];
    PatternCatalogue& catalogue = tool.catalogue();
    // add returns false when the pattern is already stored under any source. The sources are
    // looked up only then, to tell the operator whether the existing row is manual or remote.
    if (catalogue.add(pattern, description)) {
        std::cout << "Added " << tools::printable(pattern) << " (manual). The collector reloads its patterns at its next cycle.\n";
        return kExitOk;
    }
    throw OperationFailed(tools::printable(pattern) + " is already in the catalogue (source: " + join(catalogue.sources_of(pattern)) +
                          ")");
}

int cmd_remove(Tool& tool, const ParsedCommand& cmd) {
    std::size_t next = 0;
    const std::string pattern = pattern_argument(cmd, "remove", false, next);
    PatternCatalogue& catalogue = tool.catalogue();
    // The sources have to be read before the delete, because afterwards no row is left to tell
    // them. If the pattern appears between the two calls the list is empty although something was
    // removed, and the message then shows "?".
    const std::vector<std::string> sources = catalogue.sources_of(pattern);
    if (catalogue.remove(pattern) == 0) throw OperationFailed(tools::printable(pattern) + " is not in the catalogue");
    std::cout << "Removed " << tools::printable(pattern) << " (" << (sources.empty() ? "?" : join(sources)) << ").\n";
    // Checks for the remote source because removing such a row isn't permanent: the feed can bring
    // the pattern back, which would otherwise look like a failed removal.
    if (std::find(sources.begin(), sources.end(), "remote") != sources.end())
        std::cout << "A remote pattern returns with the next feed merge while the feed still lists it.\n";
    return kExitOk;
}

// A test finding through each alert output now (tools/test_alert.h).
int cmd_test_alert(Tool& tool, const ParsedCommand& cmd) {
    // Without --output this stays empty and the sending function isn't limited to one name. It
    // also selects the error text below: an unknown name is reported as such before the more
    // general message that no output is set up at all.
    const std::optional<std::string> only = cmd.value("--output");
    tools::TestAlertOutcome outcome;
    try {
        const Json& alerting = tool.settings().alerting;
        // A missing or non-object alerting section is passed as a null pointer, so the parser sees
        // "no section" and not a value of the wrong type. Errors in the section arrive as
        // OutputSettingsError and become an ordinary failure.
        outcome = tools::send_test_alerts(outputs::parse_alerting_settings(alerting.is_object() ? &alerting : nullptr), only,
                                          std::cout, std::cerr);
    } catch (const outputs::OutputSettingsError& e) {
        throw OperationFailed(std::string("alerting settings: ") + e.what());
    }
    if (!outcome.any_output && only) throw OperationFailed("no alert output named '" + *only + "' is set up");
    if (!outcome.any_output)
        throw OperationFailed("Telegram alerting is not set up in " + tool.config_path().string() +
                              " (alerting.telegram: enabled, bot_token and chat_id), nor any alerting.outputs entry");
    if (!outcome.all_delivered) throw OperationFailed("the test message was not delivered by every output (see the lines above)");
    return kExitOk;
}

int cmd_clear(Tool& tool, const ParsedCommand& cmd) {
    // Tested before the catalogue is requested, so a forgotten --yes costs neither a connection
    // nor any rows.
    if (!cmd.has("--yes")) throw UsageError("'clear' removes every pattern of the catalogue; confirm with --yes");
    long n = tool.catalogue().clear();
    std::cout << "Removed all " << n << " pattern(s). The core's next update cycle merges the whole feed again.\n";
    return kExitOk;
}

Json entries_json(const std::vector<Map>& entries) {
    Json out = Json::array();
    for (const Map& e : entries) out.push_back(to_json(Value(e)));
    return out;
}

void print_entries(const std::vector<Map>& entries) {
    Table t({"PATTERN", "SOURCE", "CREATED", "DESCRIPTION"});
    for (const Map& e : entries) {
        // A creation time that arrives as ISO text is shortened by iso_for_people; other kinds of
        // value go through cell, which converts instants to local time. Both routes end in a
        // readable time in the same column.
        const Value& created = e.get("created_at");
        t.add({cell(e.get("extension")), cell(e.get("source")), created.is_text() ? iso_for_people(created.as_text()) : cell(created),
               cell(e.get("description"))});
    }
    std::cout << t.render();
}

// Orders by pattern and then by source, so a pattern stored both by hand and from the feed shows
// its "manual" row before its "remote" one. A value that isn't text sorts as an empty string, and
// rows equal in both keep the order the catalogue returned.
void sort_entries(std::vector<Map>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const Map& a, const Map& b) {
        auto ka = std::make_pair(a.get("extension").text_or(""), a.get("source").text_or(""));
        auto kb = std::make_pair(b.get("extension").text_or(""), b.get("source").text_or(""));
        return ka < kb;
    });
}

int cmd_list(Tool& tool, const ParsedCommand& cmd) {
    std::vector<Map> entries = tool.catalogue().entries();
    sort_entries(entries);
    if (cmd.has("--json")) {
        print_json(entries_json(entries));
        return kExitOk;
    }
    print_entries(entries);
    std::cout << entries.size() << " pattern(s)\n";
    return kExitOk;
}

int cmd_search(Tool& tool, const ParsedCommand& cmd) {
    // Reads arguments[0] directly, which relies on the command table declaring KEYWORD as a
    // required argument. If it were made optional there, this function would need its own test
    // first.
    std::vector<Map> entries = tool.catalogue().search(cmd.arguments[0]);
    sort_entries(entries);
    if (cmd.has("--json")) {
        print_json(entries_json(entries));
        return kExitOk;
    }
    // No match is a normal answer and ends with status 0. With --json the same case was already
    // answered above with an empty array, so scripts get valid JSON either way.
    if (entries.empty()) {
        std::cout << "No pattern contains '" << tools::printable(cmd.arguments[0]) << "'.\n";
        return kExitOk;
    }
    print_entries(entries);
    std::cout << entries.size() << " pattern(s)\n";
    return kExitOk;
}

// Adds up the per-source counts. Values that aren't integers are passed over, so an empty map, or
// one without usable counts, gives 0.
std::int64_t total_of(const Map& counts) {
    std::int64_t total = 0;
    for (const auto& [source, n] : counts)
        if (n.is_int()) total += n.as_int();
    return total;
}

int cmd_counts(Tool& tool, const ParsedCommand& cmd) {
    Map counts = tool.catalogue().count_by_source();
    if (cmd.has("--json")) {
        print_json(Json{{"extension_counts", to_json(Value(counts))}, {"total_extensions", total_of(counts)}});
        return kExitOk;
    }
    Table t({"SOURCE", "PATTERNS"}, {false, true});
    for (const auto& [source, n] : counts) t.add({source, cell(n)});
    t.add({"total", std::to_string(total_of(counts))});
    std::cout << t.render();
    return kExitOk;
}

// Compares file names and not modification times, so copying or touching an old backup doesn't
// make it the latest. Files without the expected prefix and suffix are ignored. A missing or
// unreadable directory sets ec and yields no result instead of an exception, and an error part way
// through ends the loop with the best name found so far.
std::optional<fs::path> latest_backup(const fs::path& dir) {
    std::error_code ec;
    std::optional<fs::path> best;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("extensions_backup_", 0) != 0 || !ends_with(name, ".json")) continue;
        if (!best || name > best->filename().string()) best = it->path();  // the stamp sorts by time
    }
    return best;
}

int cmd_status(Tool& tool, const ParsedCommand& cmd) {
    const UpdaterSettings& settings = tool.settings().updater;
    PatternCatalogue& catalogue = tool.catalogue();
    const Map counts = catalogue.count_by_source();
    const Map newest = catalogue.newest_by_source();
    const std::int64_t total = total_of(counts);
    const fs::path backup_dir = Tool::backup_dir();
    // Looked up on the disk of the machine the tool runs on, while the counts and newest rows come
    // from the database. "none" therefore says only that this installation's directory holds no
    // matching file.
    std::optional<fs::path> backup = latest_backup(backup_dir);

    if (cmd.has("--json")) {
        Json urls = Json::array();
        for (const auto& u : settings.feed_urls) urls.push_back(u);
        Json j = Json::object();
        j["auto_update_enabled"] = settings.enabled;
        j["check_interval_minutes"] = settings.check_interval_minutes;
        j["feed_urls"] = urls;
        j["extension_counts"] = to_json(Value(counts));
        j["total_extensions"] = total;
        j["newest_by_source"] = to_json(Value(newest));
        // The key is present even when there is no backup, with null as its value, so a script can
        // read it without testing for its existence.
        j["latest_backup"] = backup ? Json(backup->string()) : Json(nullptr);
        print_json(j);
        return kExitOk;
    }
    Table t({"SETTING", "VALUE"});
    t.add({"auto update", settings.enabled ? "on" : "off"});
    t.add({"check interval", cell(Value(settings.check_interval_minutes)) + " min"});
    // Only the first address carries the label; the following rows leave it blank so that they
    // read as one group.
    for (std::size_t i = 0; i < settings.feed_urls.size(); ++i) t.add({i == 0 ? "feed addresses" : "", settings.feed_urls[i]});
    t.add({"patterns", std::to_string(total)});
    for (const auto& [source, n] : counts) {
        std::string line = cell(n);
        // newest is keyed by source like counts, but an entry may be absent or null. In that case
        // the row shows the number alone.
        if (const Value* when = newest.find(source); when && !when->is_null()) line += ", newest " + cell(*when);
        t.add({"  " + source, line});
    }
    t.add({"latest backup", backup ? backup->string() : "none in " + backup_dir.string()});
    std::cout << t.render();
    std::cout << "The running core's own updater state (last update, failures) is in its log and in velmar_system_logs.\n";
    return kExitOk;
}

int cmd_update(Tool& tool, const ParsedCommand& cmd) {
    RansomwareUpdater& up = tool.updater();
    // Taking the smaller of the two levels can only make the log more talkative. A run with
    // --verbose is already at INFO and is unaffected.
    tool.log().set_least_level(std::min(tool.log().least_level(), static_cast<int>(log::INFO)));  // show the cycle's progress
    RansomwareUpdater::CycleResult result = up.run_cycle(cmd.has("--force"));
    if (!result.ok) throw OperationFailed("the update cycle failed (see the messages above)");
    // Asked of the catalogue after the cycle, so it includes the patterns just merged.
    // result.added covers this cycle alone: a run that adds 3 to 500 stored remote patterns
    // reports 3 new and 503 in all.
    const std::int64_t remote = tool.catalogue().count("remote");
    std::cout << "Update done: " << result.added << " new remote pattern(s), " << remote << " remote in all.\n";
    return kExitOk;
}

int cmd_check(Tool& tool, const ParsedCommand& cmd) {
    const std::string& name = cmd.arguments[0];
    // The collector's own cache: the catalogue's patterns, lower-cased, matched against the whole
    // name with "*" crossing "/", ignoring case (Unicode simple case folding) as the collector does.
    audit::RansomwareClassifier cache;
    {
        // The inner block limits the lease's lifetime to the loading step. The matching that
        // follows works on the in-memory cache and doesn't keep a connection occupied.
        ConnectionLease lease = tool.db().get_connection();
        cache.reload_ransomware_cache(*lease);
    }
    // A failed load leaves the fresh cache without a load time.
    if (!cache.cache_last_updated()) throw OperationFailed("cannot read the catalogue (see the messages above)");
    std::vector<std::string> patterns(cache.ransomware_extensions_cache().begin(), cache.ransomware_extensions_cache().end());
    // Sorting makes the answer repeatable: the pattern reported first is the alphabetically first
    // match, whatever order the cache keeps its entries in.
    std::sort(patterns.begin(), patterns.end());
    std::vector<std::string> matching;
    // Every pattern is tried, without stopping at the first hit, so that the operator sees all
    // patterns that would have to be removed to clear a wrongly flagged name.
    for (const std::string& p : patterns)
        if (audit::Wildcard(p, audit::CaseRule::folded).matches(name)) matching.push_back(p);
    if (cmd.has("--json")) {
        Json j = Json::object();
        j["filename"] = name;
        j["ransomware"] = !matching.empty();
        // The first entry of matching_patterns, or null when nothing matched. It is the same
        // pattern that the text output names first.
        j["pattern"] = matching.empty() ? Json(nullptr) : Json(matching.front());
        j["matching_patterns"] = matching;
        j["patterns_checked"] = patterns.size();
        j["case_insensitive"] = true;
        print_json(j);
        return kExitOk;
    }
    const std::string shown = tools::printable(name);
    if (!matching.empty()) {
        std::cout << shown << ": ransomware name, pattern " << tools::printable(matching.front()) << "\n";
        if (matching.size() > 1) {
            std::vector<std::string> rest(matching.begin() + 1, matching.end());
            std::cout << "also matched by: " << tools::printable(join(rest)) << "\n";
        }
        return kExitOk;
    }
    std::cout << shown << ": not a ransomware name (" << patterns.size() << " pattern(s) checked)\n";
    std::cout << "note: matching is case-insensitive (Unicode simple case folding), as in the collector\n";
    return kExitOk;
}

void print_section(const std::string& title, const Table& t) {
    std::cout << title << "\n";
    if (t.empty()) std::cout << "  (none)\n";
    else std::cout << t.render("  ");
    std::cout << "\n";
}

// Returns a reference into stats, so the map must outlive its use; cmd_stats keeps it until it
// returns. A missing or non-list entry gives the shared empty list, which print_section then shows
// as "(none)".
const List& rows_of(const Map& stats, const char* key) {
    static const List none;
    const Value& v = stats.get(key);
    return v.is_list() ? v.as_list() : none;
}

int cmd_stats(Tool& tool, const ParsedCommand& cmd) {
    int hours = 24;
    // Checked before the database is opened. The upper limit of 24 * 366 * 10 is 87840 hours,
    // which fits easily in the int it is cast to.
    if (auto h = cmd.value("--hours")) hours = static_cast<int>(tools::parse_whole_number(*h, "--hours", 1, 24L * 366 * 10));
    Map stats = tools::dashboard_stats(tool.db(), hours);
    // An empty map is how dashboard_stats signals failure. A quiet database isn't treated as one:
    // its sections are just printed as "(none)".
    if (stats.empty()) throw OperationFailed("cannot read the statistics (see the messages above)");
    if (cmd.has("--json")) {
        print_json(to_json(Value(stats)));
        return kExitOk;
    }
    // Reads one column of a row as cell text. A row that isn't a map gives an empty string, so an
    // unexpected entry leaves blanks in the table and doesn't end the command.
    auto field = [](const Value& row, const char* key) { return row.is_map() ? cell(row.as_map().get(key)) : std::string(); };
    const std::string window = "last " + std::to_string(hours) + " hour" + (hours == 1 ? "" : "s");

    Table events({"SOURCE", "EVENTS", "USERS", "EXTENSIONS"}, {false, true, true, true});
    for (const Value& r : rows_of(stats, "event_summary"))
        events.add({field(r, "source_system"), field(r, "total_events"), field(r, "unique_users"), field(r, "unique_extensions")});
    print_section("Events by source, " + window, events);

    Table activity({"ACTIVITY", "EVENTS"}, {false, true});
    for (const Value& r : rows_of(stats, "activity_breakdown")) activity.add({field(r, "activity_type"), field(r, "count")});
    print_section("Activity", activity);

    Table threats({"TYPE", "SEVERITY", "COUNT", "LATEST"}, {false, false, true, false});
    for (const Value& r : rows_of(stats, "threat_summary"))
        threats.add({field(r, "threat_type"), field(r, "severity"), field(r, "count"), field(r, "latest_detection")});
    print_section("Threats", threats);

    Table users({"USER", "SOURCE", "EVENTS", "FILE TYPES"}, {false, false, true, true});
    for (const Value& r : rows_of(stats, "top_users"))
        users.add({field(r, "username"), field(r, "source_system"), field(r, "event_count"), field(r, "file_types")});
    print_section("Top users", users);

    Table timeline({"HOUR", "SOURCE", "EVENTS"}, {false, false, true});
    for (const Value& r : rows_of(stats, "timeline")) {
        std::string hour = field(r, "hour");
        // Instants are reformatted to minutes, because the rows stand for whole hours and seconds
        // would add nothing. Any other type keeps the text that field produced.
        if (r.is_map() && r.as_map().get("hour").is_instant()) hour = format_local_minutes(to_local(r.as_map().get("hour").as_instant()));
        timeline.add({hour, field(r, "source_system"), field(r, "event_count")});
    }
    print_section("Timeline (newest hour first)", timeline);
    return kExitOk;
}

// One table to prune and its progress. The table and column names are pasted into SQL text, so
// they must come from constants in cmd_prune and never from the command line.
struct PruneTarget {
    std::string table;
    std::string time_column;
    std::string what;  // "event(s)"
    // Exclusive limit: rows strictly older than this go, and a row with exactly this time stays.
    // The dry run counts with the same comparison.
    Instant cutoff;
    // Grows only after a batch has been committed, so messages about a failure or an interruption
    // can state it as rows that are really gone.
    long deleted = 0;
};

// Deletes the target's rows older than its cut-off in batches, each its own transaction; false
// when interrupted.
bool prune_target(QuorVelmarDB& db, PruneTarget& target, long batch, const process::StopSignal& stop) {
    // Oldest rows first, by the time index, each batch starting where the last one ended, so the
    // dead rows of earlier batches (until vacuum) are not scanned again; the rows are then deleted
    // by their physical address (a TID scan), not by a join over the whole table.
    const std::string& t = target.table;
    // Rows whose time column is NULL satisfy neither comparison in the statement, which is what
    // keeps them out of every batch.
    const std::string& col = target.time_column;
    // $1 is the exclusive cut-off, $2 the batch size and $3 the inclusive start. The count and the
    // latest time come from the RETURNING rows of the delete, so one statement both removes a
    // batch and says where the next begins. tableoid accompanies ctid because a ctid is unique
    // only within one physical table, and a partitioned table has several.
    const std::string sql = fmt::format(
        "WITH gone AS (DELETE FROM {0} WHERE (tableoid, ctid) IN (SELECT tableoid, ctid FROM {0} "
        "WHERE {1} >= $3::timestamptz AND {1} < $1::timestamptz ORDER BY {1} LIMIT $2::bigint) RETURNING {1}) "
        "SELECT count(*) AS n, max({1}) AS last FROM gone",
        t, col);
    // Starts below every finite timestamp, so the first batch begins at the oldest row.
    Value from("-infinity");
    // The stop request is read only here, between transactions, so a batch in progress is
    // completed and committed. If the request arrives during the last batch of a table, this call
    // still returns true and the next table's loop stops before its first delete.
    while (!stop.stop_requested()) {
        long n = 0;
        try {
            ConnectionLease conn = db.get_connection();
            Rows r = conn->query(sql, {Value(target.cutoff), Value(batch), from});
            conn->commit();
            n = static_cast<long>(r.at(0).get("n").as_int());
            // The next batch starts at this time inclusively, because a batch can end among rows
            // sharing one timestamp. With a batch size of 2 and times 1, 2, 2, 2, the first batch
            // removes 1 and 2, and the second must still find the other two at 2. When nothing was
            // deleted the maximum is NULL, and no row would compare as later than that, so it
            // isn't taken over.
            if (n > 0) from = r.at(0).get("last");
        } catch (const std::exception& e) {
            throw OperationFailed(t + ": " + e.what() + "; " + std::to_string(target.deleted) +
                                  " row(s) deleted before the failure stay deleted, rerun to continue");
        }
        target.deleted += n;
        if (n > 0) std::cout << "  " << t << ": " << target.deleted << " deleted\n" << std::flush;
        // A short batch means no older rows are left. With a size of 10000, 25000 rows take
        // batches of 10000, 10000 and 5000; exactly 20000 rows need a third, empty batch to find
        // the end, which prints no progress line.
        if (n < batch) return true;
    }
    return false;
}

int cmd_prune(Tool& tool, const ParsedCommand& cmd) {
    // Gives the option's value as a whole number of days from 1 to 36500, or nothing when the
    // option is absent. Zero is refused, so no run can reach rows up to the present moment.
    auto days_of = [&](const char* option) -> std::optional<long> {
        if (auto text = cmd.value(option)) return tools::parse_whole_number(*text, option == std::string("--older-than") ? "DAYS" : option, 1, 36500);
        return std::nullopt;
    };
    const std::optional<long> event_days = days_of("--older-than");
    const std::optional<long> explicit_threat_days = days_of("--threats-older-than");
    const std::optional<long> log_days = days_of("--logs-older-than");
    if (!event_days && !explicit_threat_days && !log_days)
        throw UsageError("'prune' needs --older-than DAYS (or --threats-older-than DAYS, --logs-older-than DAYS)");
    // Findings follow the events' age unless they have their own. --older-than alone therefore
    // always produces an events target and a threats target, in that order, which the summary at
    // the end depends on.
    const std::optional<long> threat_days = explicit_threat_days ? explicit_threat_days : event_days;
    // Lifts two separate limits: the refusal of a shorter age for findings than for events, and
    // the adjustment to the oldest stored event further down. For example, --older-than 90 with
    // --threats-older-than 30 is refused without it, while 90 with 180 needs no force.
    const bool force = cmd.has("--force");
    // A finding outlives its event unless asked: never a shorter horizon for threats than events.
    if (event_days && explicit_threat_days && *explicit_threat_days < *event_days && !force)
        throw UsageError("--threats-older-than " + std::to_string(*explicit_threat_days) + " is below the events' " +
                         std::to_string(*event_days) + " days: threat findings would go before their events; add --force to allow it");
    const long batch = cmd.value("--batch-size") ? tools::parse_whole_number(*cmd.value("--batch-size"), "--batch-size", 1, 1000000)
                                                 : kDefaultPruneBatch;
    const bool dry_run = cmd.has("--dry-run");
    QuorVelmarDB& db = tool.db();

    // One cut-off per table for the whole run, from the server's clock: a rerun after an
    // interruption continues with the same rule, and rows that age during the run are left for
    // the next one.
    std::optional<Instant> now;
    // The first call fetches the server's time and later calls reuse it, so equal ages give
    // exactly equal cut-offs. The one_cutoff test and the combined summary line rely on that
    // equality.
    auto cutoff_of = [&](long days) {
        try {
            if (!now) now = db.execute_query("SELECT now() AS now").at(0).get("now").as_instant();
            Rows r = db.execute_query("SELECT $1::timestamptz - make_interval(days => $2::int) AS cutoff", {Value(*now), Value(days)});
            return r.at(0).get("cutoff").as_instant();
        } catch (const std::exception& e) {
            throw OperationFailed(std::string("cannot read the server's clock: ") + e.what());
        }
    };
    // Never empty from here on, since at least one age was required above. When event_days is set,
    // the events are targets[0]; the partition steps and the headings use that position.
    std::vector<PruneTarget> targets;
    if (event_days) targets.push_back({"velmar_events", "time_created", "event(s)", cutoff_of(*event_days)});
    if (threat_days) {
        PruneTarget threats{"threat_detections", "detection_time", "threat finding(s)", cutoff_of(*threat_days)};
        // Without an events' cut-off, the horizon is the oldest event still stored.
        if (!event_days && !force) {
            Rows r;
            try {
                r = db.execute_query("SELECT min(time_created) AS oldest FROM velmar_events");
            } catch (const std::exception& e) {
                throw OperationFailed(std::string("cannot read the events' horizon: ") + e.what());
            }
            const Value& oldest = r.at(0).get("oldest");
            // Moves the cut-off back only, never forward. With --threats-older-than 30 and an
            // oldest event 100 days old, findings are kept back to day 100; with an oldest event
            // 10 days old, the 30 days stand. An empty events table gives NULL, which isn't an
            // instant, and the requested cut-off stays as it was.
            if (oldest.is_instant() && oldest.as_instant().micros < threats.cutoff.micros) {
                threats.cutoff = oldest.as_instant();
                std::cout << "Threat findings are kept back to the oldest stored event (" << format_local_seconds(to_local(threats.cutoff))
                          << "); --force prunes them anyway.\n";
            }
        }
        targets.push_back(threats);
    }
    if (log_days) targets.push_back({"velmar_system_logs", "created_at", "system log row(s)", cutoff_of(*log_days)});
    auto when = [](const PruneTarget& t) { return format_local_seconds(to_local(t.cutoff)); };
    // Decides whether one date can describe the whole run. It is true for a single target as well,
    // so the headings also test event_days before quoting the events' number of days.
    const bool one_cutoff = std::all_of(targets.begin(), targets.end(), [&](const PruneTarget& t) { return t.cutoff.micros == targets[0].cutoff.micros; });

    if (dry_run) {
        if (one_cutoff && event_days) std::cout << "Rows older than " << when(targets[0]) << " (" << *event_days << " days):\n";
        else std::cout << "Rows that would go:\n";
        // The third argument is true here and false in the real run further down, matching the
        // dry-run choice; the cut-off is the same in both.
        if (event_days) tools::prune_event_partitions(db, targets[0].cutoff, true, std::cout);
        // With one shared cut-off the heading already names the date, so the table leaves out the
        // OLDER THAN column. Otherwise each row needs its own date. The rows added below must have
        // as many cells as the header chosen here.
        const bool legacy = one_cutoff && event_days;
        Table t(legacy ? std::vector<std::string>{"TABLE", "ROWS"} : std::vector<std::string>{"TABLE", "ROWS", "OLDER THAN"},
                {false, true, false});
        for (const auto& target : targets) {
            try {
                Rows r = db.execute_query("SELECT count(*) AS n FROM " + target.table + " WHERE " + target.time_column + " < $1::timestamptz",
                                          {Value(target.cutoff)});
                if (legacy) t.add({target.table, cell(r.at(0).get("n"))});
                else t.add({target.table, cell(r.at(0).get("n")), when(target)});
            } catch (const std::exception& e) {
                throw OperationFailed("cannot count " + target.table + ": " + e.what());
            }
        }
        std::cout << t.render() << "Nothing deleted (--dry-run).\n";
        return kExitOk;
    }

    // Created after the dry run has returned and before the first deletion, and kept until the
    // function ends, so one object covers all targets. prune_target polls it by reference.
    const process::StopSignal stop;  // Ctrl-C or SIGTERM ends the run after the batch in progress

    if (one_cutoff && event_days)
        std::cout << "Deleting rows older than " << when(targets[0]) << " (" << *event_days << " days), ";
    else
        std::cout << "Deleting old rows, ";
    std::cout << batch << " rows per transaction. Interrupting is safe: rerun to continue.\n" << std::flush;
    // Whole partitions past the events' cut-off go first; the row-wise delete takes the rest.
    if (event_days) tools::prune_event_partitions(db, targets[0].cutoff, false, std::cout);
    bool finished = true;
    // Targets run in list order, events before findings before logs, and the first interrupted one
    // ends the loop. Later targets keep a count of 0, so the sum in the message below is still
    // right.
    for (auto& target : targets)
        if (!(finished = prune_target(db, target, batch, stop))) break;
    if (!finished) {
        long sum = 0;
        for (const auto& t : targets) sum += t.deleted;
        std::cout << "Interrupted: " << sum << " row(s) deleted and committed; run the same command again to continue.\n";
        return kExitFailed;
    }
    std::size_t i = 0;
    // Events and findings with the same cut-off share one sentence, and i then skips both.
    // targets[1] is certain to be the findings here, because an events target is always followed
    // by one. Log rows, or findings with their own date, get a line each from the loop below.
    if (targets.size() >= 2 && targets[0].table == "velmar_events" && targets[1].cutoff.micros == targets[0].cutoff.micros) {
        std::cout << "Pruned " << targets[0].deleted << " event(s) and " << targets[1].deleted << " threat finding(s) older than "
                  << when(targets[0]) << ".\n";
        i = 2;
    }
    for (; i < targets.size(); ++i)
        std::cout << "Pruned " << targets[i].deleted << " " << targets[i].what << " older than " << when(targets[i]) << ".\n";
    return kExitOk;
}

// ---------------------------------------------------------------------------------- registry

using Handler = int (*)(Tool&, const ParsedCommand&);
// Ties a command's syntax, which drives both parsing and help, to the function that runs it. The
// handler is a plain function pointer, so a lambda used in the table can't capture anything; all
// it needs must come from the Tool and the parsed command.
struct Command {
    CommandSpec syntax;
    Handler run;
};

const tools::OptionSpec kJson{"--json", "", "print JSON for scripts instead of a table"};

// Built once at the first call and never changed, so iterators and references into it stay valid
// for the whole run. The syntax given here is also a contract with the handlers: has() and value()
// look options up by these exact names, so renaming one means changing its handler as well.
const std::vector<Command>& commands() {
    static const std::vector<Command> list{
        {{"add", {"[PATTERN]", "[DESCRIPTION]"}, "add a pattern by hand",
          "Adds PATTERN to the catalogue with source \"manual\". The pattern is brought to its normal form:\n"
          "lower case, trimmed, leading dots dropped, \"*.\" in front (\"LOCK\", \".lock\" and \" *.Lock \" all\n"
          "become \"*.lock\"). With --pattern TEXT instead, TEXT is stored as the wildcard it is, only\n"
          "lower-cased (\"*README_DECRYPT*\" -> \"*readme_decrypt*\"). Without DESCRIPTION it reads \"Manually\n"
          "added <time>\". Fails (status 1) when the pattern is already stored, whatever its source, and\n"
          "refuses one that would match every name (\"*\", \"*.*\", \"?\", \"\": only \"*\", \"?\" and \".\").\n"
          "The collector reloads its patterns at its next cycle.",
          {{"--pattern", "TEXT", "a whole-name wildcard as written, instead of PATTERN"}}},
         cmd_add},
        {{"remove", {"[PATTERN]"}, "remove a pattern, whatever its source",
          "Deletes every row of PATTERN (normal form as for add; --pattern TEXT: the wildcard as written),\n"
          "manual and remote. Fails (status 1) when it is not stored. A remote pattern returns with the next\n"
          "feed merge while the feed lists it; the collector drops it at its next periodic reload (within 5\n"
          "minutes).",
          {{"--pattern", "TEXT", "the wildcard as written, instead of PATTERN"}}},
         cmd_remove},
        {{"clear", {}, "remove every pattern (needs --yes)",
          "Deletes the whole catalogue, both sources. The core's next update cycle merges the whole feed again.",
          {{"--yes", "", "confirm"}}},
         cmd_clear},
        {{"list", {}, "every pattern with its source, time and description",
          "Lists the catalogue, sorted by pattern.", {kJson}},
         cmd_list},
        {{"search", {"KEYWORD"}, "patterns that contain KEYWORD",
          "Patterns containing KEYWORD, ignoring case (PostgreSQL ILIKE: \"%\" and \"_\" in KEYWORD act as\n"
          "wildcards, \"\\\" escapes them). An empty KEYWORD lists everything.",
          {kJson}},
         cmd_search},
        {{"counts", {}, "number of patterns per source", "Counts the catalogue by source (remote, manual).", {kJson}},
         cmd_counts},
        {{"status", {}, "catalogue size, feed settings, newest rows, latest backup",
          "Shows the feed settings of the core's configuration (ransomware_auto_update), the catalogue's\n"
          "counts and newest row per source, and the latest catalogue backup of the core.",
          {kJson}},
         cmd_status},
        {{"update", {}, "run one feed update cycle now",
          "Downloads the feed from the configured addresses (ransomware_auto_update.feed_urls, in order) and\n"
          "merges new patterns as remote rows, as one cycle of the core's updater does, also when\n"
          "auto-update is off. A backup of the catalogue is written first (backup_before_update) to\n"
          "backups/ransomware_extensions/ beside this program, where the core keeps its own. Run it as the\n"
          "user of the core (e.g. sudo -u quorvelmar) so that the backups stay the core's.",
          {{"--force", "", "merge even when the feed's content has not changed"}}},
         cmd_update},
        {{"test-alert", {}, "send a test alert through every alert output",
          "Sends a test finding through each alert output of the configuration (alerting.telegram and\n"
          "alerting.outputs; Telegram sends its connection test message) at once, without filters or\n"
          "rate limits, and prints one line per output. Fails (status 1) when no output is set up or one\n"
          "did not deliver.",
          {{"--output", "NAME", "only the output of that name"}}},
         cmd_test_alert},
        {{"check", {"FILENAME"}, "is FILENAME a ransomware name, and by which pattern",
          "Matches FILENAME against the catalogue the way the collector does: the patterns lower-cased,\n"
          "each a shell-style wildcard over the whole name (\"*\" also crosses \"/\", \"?\" one character,\n"
          "\"[...]\" a set), case-insensitive (Unicode simple case folding: \".WNCRY\" is \".wncry\").\n"
          "Pass the object name as the collector sees it, or a plain name.\n"
          "Exit status 0 whether or not it matches; --json tells scripts which.",
          {kJson}},
         cmd_check},
        {{"stats", {}, "the dashboard statistics as tables",
          "Events per source, activity kinds, threats by type and severity, top users and the hourly\n"
          "timeline of the last N hours of the database server's clock.",
          {{"--hours", "N", "length of the window in hours (default 24)"}, kJson}},
         cmd_stats},
        {{"prune", {}, "delete old events, threat findings and system log rows in batches",
          "Deletes the velmar_events rows whose time_created, and the threat_detections rows whose\n"
          "detection_time, lies more than DAYS days before the database server's current time;\n"
          "--threats-older-than gives threat findings their own age, and --logs-older-than prunes\n"
          "velmar_system_logs by created_at (only when given). Threat findings are never pruned sooner than\n"
          "the events: a --threats-older-than below --older-than is refused, and without --older-than\n"
          "findings newer than the oldest stored event are kept; --force allows both. Works in batches, each\n"
          "its own transaction, and prints its progress; an interruption (Ctrl-C, SIGTERM, a lost\n"
          "connection) keeps what was deleted, and the same command run again continues. Rows without a\n"
          "time are kept. PostgreSQL's autovacuum reclaims the space afterwards.",
          {{"--older-than", "DAYS", "age of events (and of threat findings) in whole days, at least 1"},
           {"--threats-older-than", "DAYS", "age of threat findings, at least --older-than"},
           {"--logs-older-than", "DAYS", "age of velmar_system_logs rows"},
           {"--force", "", "let threat findings go before the events' horizon"},
           {"--batch-size", "N", "rows per transaction (default 10000)"},
           {"--dry-run", "", "only count the rows that would go"}}},
         cmd_prune},
        {tools::migrate_command_spec(), [](Tool& t, const ParsedCommand& c) { return tools::run_migrate(t.db(), c); }},
        {tools::finding_command_spec(), [](Tool& t, const ParsedCommand& c) { return tools::run_finding(t.db(), c); }},
        {tools::suppression_command_spec(),
         [](Tool& t, const ParsedCommand& c) { return tools::run_suppression(t.db(), c); }},
        {tools::response_command_spec(), [](Tool& t, const ParsedCommand& c) { return tools::run_response(t.db(), t.settings().dismiss_days, c); }},
    };
    return list;
}

// Positional names are printed as the table writes them, brackets included, while options are
// always bracketed here. "stats" becomes "catalogue stats [--hours N] [--json]", and "search"
// becomes "catalogue search KEYWORD [--json]".
std::string usage_line(const CommandSpec& s) {
    std::string line = "catalogue " + s.name;
    for (const auto& a : s.arguments) line += " " + a;
    for (const auto& o : s.options) {
        std::string opt = o.name;
        if (!o.value_name.empty()) opt.append(" ").append(o.value_name);
        line.append(" [").append(opt).append("]");
    }
    return line;
}

std::string command_help(const CommandSpec& s) {
    std::string out = "Usage: " + usage_line(s) + "\n\n" + s.details + "\n";
    out += "\nOptions:\n";
    // Collects the command's own options and the global ones in one list, so that a single column
    // width can be computed over all of them before anything is printed.
    std::vector<std::pair<std::string, std::string>> opts;
    for (const auto& o : s.options) opts.emplace_back(o.name + (o.value_name.empty() ? "" : " " + o.value_name), o.help);
    opts.emplace_back("--config PATH", "configuration file (default: config/core_config.json beside the program)");
    opts.emplace_back("--verbose", "show the library's informational log lines");
    opts.emplace_back("-h, --help", "this help");
    std::size_t w = 0;
    for (const auto& [k, v] : opts) w = std::max(w, k.size());
    // The nested braces take w + 2 as the field width. When "--config PATH" is the longest entry,
    // w is 13 and each name is padded to 15, which leaves at least two spaces before its
    // description.
    for (const auto& [k, v] : opts) out += fmt::format("  {:<{}}{}\n", k, w + 2, v);
    return out;
}

std::string tool_help() {
    std::string out =
        "Usage: catalogue [--config PATH] [--verbose] COMMAND [ARGUMENTS]\n\n"
        "Manages QuorVelmar's ransomware pattern catalogue and shows its statistics, with the database\n"
        "settings of the core's configuration (config/core_config.json beside this program).\n\nCommands:\n";
    std::size_t w = 0;
    // Two passes over the table: the first finds the longest name, the second pads each shorter
    // one, so a new command lines up without any change here.
    for (const auto& c : commands()) w = std::max(w, c.syntax.name.size());
    for (const auto& c : commands()) out += "  " + c.syntax.name + std::string(w - c.syntax.name.size() + 2, ' ') + c.syntax.summary + "\n";
    out +=
        "\nOptions:\n"
        "  --config PATH  configuration file to read instead\n"
        "  --verbose      show the library's informational log lines on standard error\n"
        "  -h, --help     this help; 'catalogue COMMAND --help' describes one command\n\n"
        "Exit status: 0 success, 1 the operation failed, 2 bad usage.\n";
    return out;
}

// Throws UsageError for anything wrong with the command line and otherwise returns the exit
// status. The vector is taken by value, and the "help" form calls this function again with a
// rearranged copy.
int run(std::vector<std::string> args) {
    std::optional<std::string> config_path;
    bool verbose = false;
    // Global options, before or after the command (not after "--").
    std::vector<std::string> rest;
    // Set once "--" has been seen. From then on arguments pass through untouched, which is how a
    // file name such as "--verbose" can reach the check command. The "--" itself is passed on too,
    // because the command's own parser has to see it.
    bool ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (ended) {
            rest.push_back(a);
        } else if (a == "--") {
            ended = true;
            rest.push_back(a);
        } else if (a == "--config") {
            if (i + 1 >= args.size()) throw UsageError("option '--config' needs a value (PATH)");
            config_path = args[++i];
        } else if (a.rfind("--config=", 0) == 0) {
            // 9 is the length of "--config=", so "--config=a.json" gives "a.json". If the option
            // is repeated in either form, the last one counts.
            config_path = a.substr(9);
        } else if (a == "--verbose") {
            verbose = true;
        } else {
            rest.push_back(a);
        }
    }
    // A call without a command is a usage error, so the help goes to standard error with status 2.
    // The same text requested through --help goes to standard output with status 0.
    if (rest.empty()) {
        std::cerr << tool_help();
        return kExitUsage;
    }
    const std::string name = rest.front();
    if (name == "-h" || name == "--help") {
        std::cout << tool_help();
        return kExitOk;
    }
    if (name == "help") {
        if (rest.size() == 1) {
            std::cout << tool_help();
            return kExitOk;
        }
        // Rewrites "help add" as "add --help" and starts over, so both spellings take the same
        // path. The global options are already stripped by then, which does no harm because help
        // reads no configuration.
        rest.erase(rest.begin());
        rest.push_back("--help");
        return run(rest);
    }
    // Reached only by options that aren't global. A single "-" passes this test and is then
    // reported as an unknown command.
    if (name.size() > 1 && name[0] == '-') throw UsageError("unknown option '" + name + "'");
    auto it = std::find_if(commands().begin(), commands().end(), [&](const Command& c) { return c.syntax.name == name; });
    if (it == commands().end()) throw UsageError("unknown command '" + tools::printable(name) + "'");

    ParsedCommand cmd;
    try {
        // The hint added to a parse error names the command, which main can't know. Its "\nTry" is
        // what main searches for to avoid printing a second, general hint.
        cmd = tools::parse_command(it->syntax, std::vector<std::string>(rest.begin() + 1, rest.end()));
    } catch (const UsageError& e) {
        throw UsageError(std::string(e.what()) + "\nTry 'catalogue " + name + " --help'.");
    }
    if (cmd.help) {
        std::cout << command_help(it->syntax);
        return kExitOk;
    }

    // Shared between the logging library and the Tool, and registered before any handler runs, so
    // that messages logged while the database is being opened already come out in the short form.
    auto out = std::make_shared<ToolLogOutput>(verbose ? log::INFO : log::WARNING);
    log::set_outputs({out});
    Tool tool(config_path ? fs::path(*config_path) : program_dir() / "config" / "core_config.json", out);
    try {
        // A handler can find usage errors that the syntax table can't express, such as conflicting
        // prune ages, and these get the same hint as parse errors. A DatabaseError that a handler
        // let through becomes an OperationFailed with a prefix saying where the trouble lies.
        return it->run(tool, cmd);
    } catch (const UsageError& e) {
        throw UsageError(std::string(e.what()) + "\nTry 'catalogue " + name + " --help'.");
    } catch (const DatabaseError& e) {
        throw OperationFailed(std::string("database error: ") + e.what());
    }
}

}  // namespace

// Ignoring SIGPIPE turns a write to a closed pipe or connection into an error return, so a reader
// such as "head" that exits early doesn't kill the process halfway through a command. Every
// exception ends here: usage errors give status 2 and all others status 1.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        std::cerr << "catalogue: " << e.what() << "\n";
        if (std::string(e.what()).find("\nTry") == std::string::npos) std::cerr << "Try 'catalogue --help'.\n";
        return kExitUsage;
    } catch (const OperationFailed& e) {
        std::cerr << "catalogue: " << e.what() << "\n";
        return kExitFailed;
    } catch (const std::exception& e) {
        std::cerr << "catalogue: " << e.what() << "\n";
        return kExitFailed;
    }
}
