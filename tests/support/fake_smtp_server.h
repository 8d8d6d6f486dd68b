#pragma once
// An SMTP server of the tests on 127.0.0.1: tests/support/fake_smtp_server.py (Debian's
// python3-aiosmtpd, under Debian's own /usr/bin/python3) run as a child process on a free port.
// TLS uses the server certificate of test_certificates(): STARTTLS required before anything
// else, implicit TLS (smtps), or none. With a user, authentication is required (after TLS).
// Recipients holding "reject" are refused with 550, those holding "later" with 451; a mail to one
// holding "stall" is taken and never answered (nor recorded).
//
//   qv::test::FakeSmtpServer smtp(qv::test::FakeSmtpServer::starttls);
//   ... send through smtp.url() ...
//   ASSERT_TRUE(smtp.wait_for_mails(1, 20s));
//   smtp.mails()[0].subject

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qv::test {

struct ReceivedMail {
    std::string mail_from;
    std::vector<std::string> rcpt_tos;
    bool tls = false;
    std::string login;  // "" when the session did not authenticate
    std::string raw;
    std::string subject, from, to;  // headers decoded
    std::string content_type, charset;
    std::string body;               // the text/plain body, decoded
};

class FakeSmtpServer {
public:
    enum Tls { none, starttls, implicit };
    // Starts the server and waits until it listens; throws std::runtime_error with its output.
    // An empty `user`: no authentication.
    explicit FakeSmtpServer(Tls tls, std::string user = "", std::string password = "");
    ~FakeSmtpServer();
    FakeSmtpServer(const FakeSmtpServer&) = delete;
    FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

    int port() const { return port_; }
    std::string url() const;  // "smtp://127.0.0.1:PORT", "smtps://…" for implicit TLS

    std::vector<ReceivedMail> mails() const;  // oldest first
    bool wait_for_mails(std::size_t count, std::chrono::milliseconds timeout) const;
    std::string server_output() const;

private:
    Tls tls_;
    std::string user_, password_;
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

}  // namespace qv::test
