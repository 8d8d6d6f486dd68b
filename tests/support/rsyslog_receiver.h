#pragma once
// A real rsyslogd receiving on 127.0.0.1 for the syslog output's tests: its own config and work
// directory, no system inputs (no imklog, no imuxsock), foreground, on a free port the kernel
// picks. Transports: UDP (imudp), TCP with octet-counting framing (imtcp), TLS (imtcp with the
// gtls driver, the server certificate of test_certificates(); clients are not authenticated).
// Each message is written twice: as received (%rawmsg%) and as rsyslog itself parsed it.
// rsyslogd missing is a failure: scripts/setup installs it.
//
//   qv::test::RsyslogReceiver rsyslog(qv::test::RsyslogReceiver::tcp);
//   ... send to rsyslog.address() ...
//   ASSERT_TRUE(rsyslog.wait_for_messages(1, 20s));
//   rsyslog.raw_messages()[0]  // "<34>1 2026-… host quorvelmar 123 extension_storm [quorvelmar@32473 …"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qv::test {

// rsyslog's own reading of one message, from its RFC 5424 parser.
struct RsyslogParsed {
    std::string protocol_version, pri, timestamp, hostname, app_name, procid, msgid, structured_data, msg;
};

class RsyslogReceiver {
public:
    enum Transport { udp, tcp, tls };

    // Starts rsyslogd and waits until it listens; throws std::runtime_error (with rsyslogd's own
    // output) when it does not within a generous time.
    explicit RsyslogReceiver(Transport transport);
    ~RsyslogReceiver();
    RsyslogReceiver(const RsyslogReceiver&) = delete;
    RsyslogReceiver& operator=(const RsyslogReceiver&) = delete;

    int port() const { return port_; }
    std::string address() const;  // "127.0.0.1:PORT"

    // Messages in the order rsyslogd wrote them, one per message.
    std::vector<std::string> raw_messages() const;
    std::vector<RsyslogParsed> parsed_messages() const;
    bool wait_for_messages(std::size_t count, std::chrono::milliseconds timeout) const;
    // rsyslogd's own output (its errors about a connection, for a failing test's message).
    std::string daemon_output() const;

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

}  // namespace qv::test
