/*
 * Builds the console and optional file outputs and puts them in place of the current ones. Making
 * and installing are separate steps: whatever can fail over a path happens in the first, so an
 * error there leaves the old logging running.
 */
#include "quorvelmar/logging_utils.h"

#include <unistd.h>

#include <filesystem>

namespace qv {

LogOutputs make_log_outputs(std::string_view log_level, const std::optional<std::string>& log_dir,
                            std::string_view log_file) {
    LogOutputs outs;
    outs.console = std::make_shared<log::StreamOutput>(STDERR_FILENO, log::level_from_name(log_level));
    if (log_dir) {
        std::filesystem::path dir(*log_dir);
        std::filesystem::create_directories(dir);
        // The file takes WARNING and above whatever log_level says; that name sets the console
        // alone.
        outs.file = std::make_shared<log::FileOutput>((dir / std::string(log_file)).string(), log::WARNING);
    }
    return outs;
}

void install_log_outputs(const LogOutputs& outputs) {
    // Opens the global threshold to DEBUG so that the outputs' own levels decide.
    log::set_threshold(log::DEBUG);
    log::OutputList list{outputs.console};
    if (outputs.file) list.push_back(outputs.file);
    // One swap: a record logged meanwhile sees either the whole old set or the whole new one.
    log::set_outputs(std::move(list));
}

void configure_logging(std::string_view log_level, const std::optional<std::string>& log_dir,
                       std::string_view log_file) {
    install_log_outputs(make_log_outputs(log_level, log_dir, log_file));
}

}  // namespace qv
