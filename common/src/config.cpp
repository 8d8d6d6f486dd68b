#include "quorvelmar/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "quorvelmar/text.h"

namespace qv {

namespace {

// Whole content of the file; ENOENT is reported apart so the caller can name it.
struct ReadResult {
    bool missing = false;
    std::string content;
};

ReadResult read_whole_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {true, {}};
        throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    ReadResult result;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read " + path);
        }
        if (n == 0) break;
        result.content.append(buf, static_cast<std::size_t>(n));
    }
    return result;
}

}  // namespace

Json load_json_config(const std::string& config_path) {
    ReadResult file = read_whole_file(config_path);
    if (file.missing) throw ConfigError("Config not found: " + config_path);
    if (!is_valid_utf8(file.content))
        throw std::runtime_error("Config is not valid UTF-8 text: " + config_path);
    // The JSON reader would skip a byte-order mark; a configuration file must not carry one.
    if (starts_with(file.content, "\xEF\xBB\xBF")) throw ConfigError("Invalid JSON in config: " + config_path);
    try {
        return parse_json(file.content);
    } catch (const Json::exception&) {
        throw ConfigError("Invalid JSON in config: " + config_path);
    }
}

}  // namespace qv
