/*
 * Runs a Python SMTP server as a child process and reads back what it received. Both sides share
 * one temporary directory: the child's output goes to server.out, its port is read from the file
 * "port", and each mail is read from a .json file. The constructor returns only once the port is
 * known, so url() never waits. mails() reads the directory afresh on each call, which lets
 * wait_for_mails() poll it.
 */
#include "support/fake_smtp_server.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "quorvelmar/json.h"
#include "support/files.h"
#include "support/test_certificates.h"

namespace qv::test {

namespace {

namespace fs = std::filesystem;

// Debian's interpreter, which has Debian's python3-aiosmtpd (another python3 on PATH may not).
constexpr const char* kPython = "/usr/bin/python3";

// A missing key, a null or a non-string value gives "", so a test sees an empty field instead of
// an exception.
std::string text_or_empty(const Json& doc, const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

FakeSmtpServer::FakeSmtpServer(Tls tls, std::string user, std::string password)
    : tls_(tls), user_(std::move(user)), password_(std::move(password)), dir_("qv-smtp") {
    const std::string script = std::string(QV_SOURCE_DIR) + "/tests/support/fake_smtp_server.py";
    std::vector<std::string> argv = {kPython, script, "--dir", dir_.path().string()};
    if (tls_ != none) {
        const TestCertificates& pki = test_certificates();
        argv.insert(argv.end(), {"--tls", tls_ == starttls ? "starttls" : "implicit", "--cert",
                                 pki.server_cert.string(), "--key", pki.server_key.string()});
    }
    if (!user_.empty()) argv.insert(argv.end(), {"--user", user_, "--password", password_});
    process_ = std::make_unique<ChildProcess>(argv, dir_.path() / "server.out");
    const fs::path port_file = dir_.path() / "port";
    // The second condition ends the wait early when the child exits before it has written its
    // port.
    wait_until([&] { return fs::exists(port_file) || !process_->running(); }, std::chrono::seconds(30));
    if (!fs::exists(port_file)) throw std::runtime_error("the fake SMTP server did not start:\n" + process_->output());
    port_ = std::stoi(read_file(port_file));
}

// Members are destroyed in reverse order of declaration, so process_ goes before dir_, the
// directory the child works in.
FakeSmtpServer::~FakeSmtpServer() = default;

std::string FakeSmtpServer::url() const {
    return (tls_ == implicit ? "smtps://127.0.0.1:" : "smtp://127.0.0.1:") + std::to_string(port_);
}

std::vector<ReceivedMail> FakeSmtpServer::mails() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    // directory_iterator has no defined order, so oldest first depends on file names that sort by
    // arrival.
    std::sort(files.begin(), files.end());
    std::vector<ReceivedMail> out;
    for (const fs::path& p : files) {
        const Json doc = Json::parse(read_file(p));
        ReceivedMail m;
        m.mail_from = text_or_empty(doc, "mail_from");
        // Unlike the text fields, rcpt_tos must be present: at() throws without it.
        for (const auto& r : doc.at("rcpt_tos")) m.rcpt_tos.push_back(r.get<std::string>());
        m.tls = doc.value("tls", false);
        m.login = text_or_empty(doc, "login");
        m.raw = text_or_empty(doc, "raw");
        m.subject = text_or_empty(doc, "subject");
        m.from = text_or_empty(doc, "from");
        m.to = text_or_empty(doc, "to");
        m.content_type = text_or_empty(doc, "content_type");
        m.charset = text_or_empty(doc, "charset");
        m.body = text_or_empty(doc, "body");
        out.push_back(std::move(m));
    }
    return out;
}

bool FakeSmtpServer::wait_for_mails(std::size_t count, std::chrono::milliseconds timeout) const {
    // More mails than `count` also satisfy this.
    return wait_until([&] { return mails().size() >= count; }, timeout);
}

std::string FakeSmtpServer::server_output() const { return process_->output(); }

}  // namespace qv::test
