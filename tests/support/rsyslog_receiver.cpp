/*
 * Runs a real rsyslogd as a child process and reads back what it stored. The constructor writes a
 * configuration into a temporary directory, starts the daemon on it and polls until a listening
 * port is known; address() then tells a test where to send. The daemon appends received messages
 * to raw.log and parsed.log, one line per message, and the reader methods open those files afresh
 * on each call. Delivery is asynchronous, so call wait_for_messages before looking at the results.
 */
#include "support/rsyslog_receiver.h"

#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/files.h"
#include "support/test_certificates.h"

namespace qv::test {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRsyslogd = "/usr/sbin/rsyslogd";
// Fields of the parsed line are separated by a character no test message holds.
constexpr char kSeparator = '\x1f';

// The socket inodes the process holds.
std::set<std::string> socket_inodes(pid_t pid) {
    std::set<std::string> out;
    std::error_code ec;
    // With an error code, a directory that cannot be opened yields an empty range instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        // The link of a socket reads like `socket:[12345]`, 14 characters: skipping the 8 of the
        // prefix and keeping 14 - 9 = 5 leaves `12345`. A link that could not be read is an empty
        // string and fails the prefix test.
        if (target.rfind("socket:[", 0) == 0) out.insert(target.substr(8, target.size() - 9));
    }
    return out;
}

// The 127.0.0.1 port of a socket of `pid` in /proc/net/{udp,tcp} in state `state` (07 unconnected
// UDP, 0A listening TCP); 0 while there is none.
int bound_port(pid_t pid, const char* table, const char* state) {
    // /proc/PID/net lists the sockets of the whole network namespace, not just those of the
    // process, so the inodes pick out its own.
    const std::set<std::string> inodes = socket_inodes(pid);
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
        // Splitting at white space works because the kernel joins the paired queue and timer
        // values with colons; the inode is therefore the tenth field.
        fields >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (st != state || !inodes.count(inode)) continue;
        const auto colon = local.find(':');
        if (colon == std::string::npos || local.substr(0, colon) != "0100007F") continue;
        return std::stoi(local.substr(colon + 1), nullptr, 16);
    }
    return 0;
}

std::vector<std::string> lines_in(const fs::path& path) {
    std::error_code ec;
    // A file that does not exist counts as no lines, so the readers may be called before the first
    // message arrives.
    if (!fs::exists(path, ec)) return {};
    std::vector<std::string> out = lines_of(read_file(path));
    // A line still being written has no line end yet.
    const std::string text = read_file(path);
    if (!text.empty() && text.back() != '\n' && !out.empty()) out.pop_back();
    return out;
}

}  // namespace

RsyslogReceiver::RsyslogReceiver(Transport transport) : dir_("qv-rsyslog") {
    if (::access(kRsyslogd, X_OK) != 0)
        throw std::runtime_error(std::string(kRsyslogd) + " is missing: scripts/setup installs the rsyslog packages");
    const std::string d = dir_.path().string();
    fs::create_directories(dir_.path() / "work");
    // The global(...) statement is left open here because the TLS branch appends its driver
    // settings to it; the closing parenthesis follows after the branches.
    std::string global = fmt::format(R"(global(workDirectory="{}/work" net.enableDNS="off" maxMessageSize="64k")", d);
    std::string input;
    // imtcp takes port 0 as "any free port" only with a port file; without one it listens on 514.
    const std::string tcp_input = fmt::format(
        "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"0\" listenPortFileName=\"{}/tcp-port\" ruleset=\"received\")\n", d);
    if (transport == udp) {
        input = "module(load=\"imudp\")\ninput(type=\"imudp\" address=\"127.0.0.1\" port=\"0\" ruleset=\"received\")\n";
    } else if (transport == tcp) {
        input = "module(load=\"imtcp\")\n" + tcp_input;
    } else {
        const TestCertificates& pki = test_certificates();
        global += fmt::format(R"( defaultNetstreamDriver="gtls" defaultNetstreamDriverCAFile="{}")"
                              R"( defaultNetstreamDriverCertFile="{}" defaultNetstreamDriverKeyFile="{}")",
                              pki.ca.string(), pki.server_cert.string(), pki.server_key.string());
        input = "module(load=\"imtcp\" streamDriver.name=\"gtls\" streamDriver.mode=\"1\" streamDriver.authMode=\"anon\")\n" +
                tcp_input;
    }
    global += ")\n";
    std::string conf = global + input;
    conf += "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n";
    // Eight separators divide nine fields, in the order parsed_messages() assigns them to
    // RsyslogParsed. Change both together.
    conf += fmt::format(
        "template(name=\"parsed\" type=\"string\" string=\"%protocol-version%{0}%pri%{0}%timereported:::date-rfc3339%{0}"
        "%hostname%{0}%app-name%{0}%procid%{0}%msgid%{0}%structured-data%{0}%msg%\\n\")\n",
        kSeparator);
    // fmt turns the doubled braces into the literal braces of the ruleset.
    conf += fmt::format(
        "ruleset(name=\"received\") {{\n"
        "  action(type=\"omfile\" file=\"{0}/raw.log\" template=\"raw\")\n"
        "  action(type=\"omfile\" file=\"{0}/parsed.log\" template=\"parsed\")\n"
        "}}\n",
        d);
    // The temporary stream is flushed and closed at the end of this statement, before rsyslogd
    // starts and reads the file.
    std::ofstream(dir_.path() / "rsyslog.conf") << conf;

    // -n keeps rsyslogd in the foreground, so the child's pid is the daemon's own, which
    // bound_port() relies on.
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kRsyslogd, "-n", "-f", d + "/rsyslog.conf", "-i", d + "/rsyslogd.pid"},
        dir_.path() / "rsyslogd.out");
    const bool ready = wait_until(
        [&] {
            // A daemon that has exited ends the wait at once; port_ is still 0 then, and the check
            // below throws.
            if (!process_->running()) return true;
            if (transport == udp) {
                port_ = bound_port(process_->pid(), "udp", "07");
                return port_ != 0;
            }
            // The port rsyslogd chose, once it also listens there.
            const fs::path file = dir_.path() / "tcp-port";
            std::error_code ec;
            if (!fs::exists(file, ec)) return false;
            const std::string text = read_file(file);
            const int chosen = text.empty() ? 0 : std::atoi(text.c_str());
            // The port file alone does not prove that the socket is listening, so the port counts
            // once the kernel's table shows the same number. Until then port_ stays 0 and polling
            // goes on.
            port_ = chosen != 0 && bound_port(process_->pid(), "tcp", "0A") == chosen ? chosen : 0;
            return port_ != 0;
        },
        std::chrono::seconds(30));
    if (!ready || port_ == 0)
        throw std::runtime_error("rsyslogd did not start listening:\n" + conf + "\n" + process_->output());
}

// Members are destroyed in reverse order of declaration, so process_ goes before the directory it
// works in.
RsyslogReceiver::~RsyslogReceiver() = default;

std::string RsyslogReceiver::address() const { return fmt::format("127.0.0.1:{}", port_); }

std::vector<std::string> RsyslogReceiver::raw_messages() const { return lines_in(dir_.path() / "raw.log"); }

std::vector<RsyslogParsed> RsyslogReceiver::parsed_messages() const {
    std::vector<RsyslogParsed> out;
    for (const std::string& line : lines_in(dir_.path() / "parsed.log")) {
        std::vector<std::string> f;
        std::size_t start = 0;
        // Splits off at most eight fields; what remains becomes the next one, so a separator
        // inside the message text stays there. A line with just two separators fills the first
        // three fields, and resize leaves the other six empty.
        for (int i = 0; i < 8; ++i) {
            const std::size_t end = line.find(kSeparator, start);
            if (end == std::string::npos) break;
            f.push_back(line.substr(start, end - start));
            start = end + 1;
        }
        f.push_back(line.substr(std::min(start, line.size())));
        f.resize(9);
        out.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]});
    }
    return out;
}

bool RsyslogReceiver::wait_for_messages(std::size_t count, std::chrono::milliseconds timeout) const {
    // Two separate actions write the two files, so one can be ahead of the other; both must hold
    // enough lines. Extra messages also satisfy the wait.
    return wait_until([&] { return raw_messages().size() >= count && parsed_messages().size() >= count; }, timeout);
}

std::string RsyslogReceiver::daemon_output() const { return process_->output(); }

}  // namespace qv::test
