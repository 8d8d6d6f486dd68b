/*
 * Turns findings into RFC 5424 syslog messages, with either structured data or a CEF line as
 * payload, and delivers them over UDP, TCP or TLS. SyslogOutput::send renders each finding, opens
 * the connection on first use or after the peer has closed it, and writes the message. One
 * deadline, set when send starts, is passed down to the connect, handshake and write waits, which
 * rely on a non-blocking socket. Failures below send travel as a TransferError, which send
 * catches, closing the connection and returning a transient failure. The Connection object keeps
 * socket and TLS state between calls, so a healthy stream is reused across batches.
 */
#include "quorvelmar/outputs/syslog.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/outputs/finding_text.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"
#include "quorvelmar/version.h"

namespace qv::outputs {

namespace {

const log::Logger& logger() { return log::get_logger("AL"); }

// The longest message sent on any transport: what RFC 5425 asks receivers to take, and rsyslog's
// default. A longer frame is cut by such a receiver, which may read the rest as a message of its
// own, whose text would then come from outside (a file name).
constexpr std::size_t kMaxMessage = 8192;
// Outside texts in the structured data and in the CEF header and fields are bounded, so that the
// cut of a long message falls in the free text at its end.
constexpr std::size_t kMaxFieldBytes = 512;
// The joined file list has its own, larger limit. Ten names with nine ", " separators fit uncut
// when the names average up to 203 bytes: 10 * 203 + 18 = 2048.
constexpr std::size_t kMaxFilesBytes = 2048;
constexpr std::size_t kMaxFilesListed = 10;

// Carries a delivery failure from Connection up to SyslogOutput::send, which turns it into a
// SendResult. Its text goes to both the log and the caller.
class TransferError : public std::runtime_error {
public:
    explicit TransferError(const std::string& what, bool unverified_peer = false)
        : std::runtime_error(what), unverified_peer_(unverified_peer) {}
    // The peer's certificate failed verification: not a failure that heals by itself.
    bool unverified_peer() const { return unverified_peer_; }

private:
    bool unverified_peer_;
};

// Syslog counts downwards: the lower the number, the more urgent. The return after the switch
// covers a value outside the enumerators and treats it like low.
int syslog_severity(Severity s) {
    switch (s) {
        case Severity::critical: return 2;
        case Severity::high: return 3;
        case Severity::medium: return 4;
        case Severity::low: return 5;
        case Severity::info: return 6;
    }
    return 5;
}

// RFC 5424 header fields: printable US-ASCII, no space; "-" when empty.
std::string header_field(std::string_view text, std::size_t max) {
    std::string out;
    for (char c : text) {
        if (out.size() == max) break;
        // Bytes of 0x80 and above fail this test whether char is signed (they are negative) or
        // unsigned (they exceed 127).
        if (c > 32 && c < 127) out += c;
    }
    return out.empty() ? "-" : out;
}

// `text` cut to at most `max` bytes at a UTF-8 character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    // text[end] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut
    // lies inside a character, so it moves back. For "é" (C3 A9) with max 1, text[1] is A9, end
    // drops to 0 and the result is empty. The view still points into the caller's text.
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// `text` within `max` bytes, "…" marking a cut.
std::string bounded(std::string_view text, std::size_t max = kMaxFieldBytes) {
    if (text.size() <= max) return std::string(text);
    // The ellipsis takes three bytes in UTF-8, so the prefix gives up three: 600 ASCII bytes with
    // max 512 become 509 plus 3. `max` must be at least 3, or the subtraction wraps around.
    return std::string(utf8_prefix(text, max - 3)) + "\xE2\x80\xA6";
}

// PARAM-VALUE: '"', '\' and ']' escaped with '\'; control characters made visible.
std::string sd_value(std::string_view text, std::size_t max) {
    std::string out;
    // Cutting comes before escaping, so the cut cannot split an escape pair. `max` therefore
    // counts bytes of the raw text, not of the escaped result.
    for (char c : escape_controls(bounded(text, max))) {
        if (c == '"' || c == '\\' || c == ']') out += '\\';
        out += c;
    }
    return out;
}

std::string iso_utc_micros(Instant t) {
    const CivilTime c = civil_from_micros(t.micros);
    // Zero padding keeps the fraction at six digits, the most RFC 5424 allows: 42 microseconds are
    // written as .000042.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", c.year, c.month, c.day, c.hour, c.minute, c.second,
                       c.micros);
}

// CEF header fields: '\' and '|' escaped.
std::string cef_header(std::string_view text) {
    std::string out;
    // Controls are handled first, so a backslash written by that step is escaped here as well.
    // "a|b" becomes "a\|b"; a bare '|' would end the header field early.
    for (char c : escape_controls(text)) {
        if (c == '\\' || c == '|') out += '\\';
        out += c;
    }
    return out;
}

// CEF extension values: '\' and '=' escaped, line breaks as \n and \r. CEF has no escape for the
// other controls: they are written visibly as the text "\xNN", its backslash escaped.
std::string cef_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '=') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (static_cast<unsigned char>(c) < 32 || c == 127) {
            // The format string yields two backslashes, so byte 1 is sent as \\x01 and a CEF
            // parser reads back the text \x01. The cast keeps bytes of 0x80 and above, negative
            // where char is signed, out of this branch, so UTF-8 passes unchanged.
            out += fmt::format("\\\\x{:02x}", static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out;
}

std::string files_text(const Finding& f) {
    std::string out;
    for (std::size_t i = 0; i < f.files.size() && i < kMaxFilesListed; ++i) out += (i ? ", " : "") + f.files[i];
    return out;
}

std::string openssl_error() {
    // Takes the oldest entry of the thread's error queue, then empties it. SSL_get_error also
    // looks at that queue, so a leftover entry could make a later, harmless result look like a
    // failure.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "TLS failure";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

using Deadline = std::chrono::steady_clock::time_point;

int millis_left(Deadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The floor at 0 matters: poll treats a negative timeout as "wait forever", so a passed
    // deadline would otherwise hang. Less than one millisecond left also gives 0.
    return static_cast<int>(std::max<long long>(0, left.count()));
}

// Waits for the socket to be readable or writable; false on the deadline.
bool wait_socket(int fd, short events, Deadline deadline) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, millis_left(deadline));
        // poll also returns a positive count for an error or hang-up on the socket. True therefore
        // means "try the operation now", and the caller learns the outcome from that operation.
        if (n > 0) return true;
        if (n == 0) return false;
        // A signal only restarts the wait, with the time left computed anew, so repeated signals
        // do not extend the deadline.
        if (errno != EINTR) return false;
    }
}

}  // namespace

// Owns the socket and the TLS session, which close() releases together. The context `ctx` is not
// touched by close(), so it survives reconnects and its certificates are not loaded for each one;
// ~SyslogOutput frees it.
struct SyslogOutput::Connection {
    // -1 means not connected. peer_closed() reports that state as closed, which is how the first
    // stream message triggers open().
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    sockaddr_storage address{};
    socklen_t address_length = 0;

    ~Connection() { close(); }

    void close() {
        if (ssl) {
            // SSL_set_fd attaches the descriptor without handing over ownership, so SSL_free
            // leaves it open and it is closed separately below.
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    void open(const SyslogSettings& s, Deadline deadline) {
        close();
        addrinfo hints{};
        hints.ai_socktype = s.transport == SyslogTransport::udp ? SOCK_DGRAM : SOCK_STREAM;
        addrinfo* found = nullptr;
        const int rc = ::getaddrinfo(s.host.c_str(), std::to_string(s.port).c_str(), &hints, &found);
        if (rc != 0) throw TransferError(fmt::format("cannot resolve {}: {}", s.host, gai_strerror(rc)));
        // Frees the address list on each way out, including the exceptions thrown below.
        std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
        std::string last = "no address";
        for (addrinfo* a = found; a; a = a->ai_next) {
            // Non-blocking mode is what makes the deadline effective: connect, handshake and
            // writes return at once, and the waiting happens in wait_socket.
            fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) continue;
            if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ||
                (errno == EINPROGRESS && wait_socket(fd, POLLOUT, deadline))) {
                // A failed connect makes the socket writable too, so SO_ERROR decides whether it
                // succeeded. On an error the next address is tried within the same deadline.
                int error = 0;
                socklen_t len = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
                if (error == 0) {
                    std::memcpy(&address, a->ai_addr, a->ai_addrlen);
                    address_length = a->ai_addrlen;
                    break;
                }
                last = std::strerror(error);
            } else {
                last = errno == EINPROGRESS ? "connect timed out" : std::strerror(errno);
            }
            ::close(fd);
            fd = -1;
        }
        if (fd < 0) throw TransferError(fmt::format("cannot connect to {}:{}: {}", s.host, s.port, last));
        // If the handshake throws, fd and ssl stay set; the catch in SyslogOutput::send closes
        // them.
        if (s.transport == SyslogTransport::tls) start_tls(s, deadline);
    }

    void start_tls(const SyslogSettings& s, Deadline deadline) {
        if (!ctx) {
            ctx = SSL_CTX_new(TLS_client_method());
            if (!ctx) throw TransferError(openssl_error());
            SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
            if (s.verify_tls) {
                SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
                const int loaded = s.ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                                     : SSL_CTX_load_verify_locations(ctx, s.ca_file.c_str(), nullptr);
                if (loaded != 1) throw TransferError("cannot load the CA certificates: " + openssl_error());
            }
        }
        ssl = SSL_new(ctx);
        if (!ssl) throw TransferError(openssl_error());
        SSL_set_fd(ssl, fd);
        // SNI carries host names only (RFC 6066); an address is checked against the certificate's
        // IP entries.
        in6_addr any{};
        const bool literal = ::inet_pton(AF_INET, s.server_name.c_str(), &any) == 1 ||
                             ::inet_pton(AF_INET6, s.server_name.c_str(), &any) == 1;
        if (!literal) SSL_set_tlsext_host_name(ssl, s.server_name.c_str());
        if (s.verify_tls) {
            // A valid chain alone proves only that some trusted CA issued the certificate. Setting
            // the expected name or address makes verification also check that it belongs to this
            // server.
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            const int set = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, s.server_name.c_str())
                                    : X509_VERIFY_PARAM_set1_host(param, s.server_name.c_str(), 0);
            if (set != 1) throw TransferError(openssl_error());
        }
        for (;;) {
            const int r = SSL_connect(ssl);
            if (r == 1) break;
            const int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_READ && wait_socket(fd, POLLIN, deadline)) continue;
            if (e == SSL_ERROR_WANT_WRITE && wait_socket(fd, POLLOUT, deadline)) continue;
            // Reached on a real failure or when a wait ran out of time. A stored verification
            // error takes priority because it sets the flag that makes send log an error rather
            // than a warning.
            const long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK)
                throw TransferError(std::string("TLS handshake failed: ") + X509_verify_cert_error_string(verify), true);
            throw TransferError("TLS handshake failed: " + openssl_error());
        }
    }

    // Returns only once the whole text has been handed over; otherwise it throws, possibly after
    // part of a frame has gone out.
    void write_all(std::string_view data, Deadline deadline) {
        while (!data.empty()) {
            if (ssl) {
                std::size_t written = 0;
                const int r = SSL_write_ex(ssl, data.data(), data.size(), &written);
                if (r == 1) {
                    data.remove_prefix(written);
                    continue;
                }
                const int e = SSL_get_error(ssl, r);
                // OpenSSL expects a retried write to repeat the same data. `data` is shortened
                // only after success, so `continue` repeats the call with identical arguments. A
                // write may also have to wait for incoming data, hence the POLLIN case.
                if (e == SSL_ERROR_WANT_READ && wait_socket(fd, POLLIN, deadline)) continue;
                if (e == SSL_ERROR_WANT_WRITE && wait_socket(fd, POLLOUT, deadline)) continue;
                throw TransferError("TLS write failed: " + openssl_error());
            }
            const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!wait_socket(fd, POLLOUT, deadline)) throw TransferError("write timed out");
            } else {
                throw TransferError(std::string("write failed: ") + std::strerror(errno));
            }
        }
    }

    // A stream the peer has closed reads as end of file (over TLS, a close_notify first): found
    // before writing into it, since such a write would still seem to succeed. A syslog receiver
    // sends nothing else, so whatever else can be read is discarded.
    bool peer_closed() {
        if (fd < 0) return true;
        if (!ssl) {
            char c;
            // Neither blocks nor consumes input. 0 is end of file, while EAGAIN means the
            // connection is open and quiet.
            const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        for (;;) {
            // The zero timeout makes this a check, not a wait. The loop reads on until nothing is
            // pending or SSL_read reports an end or error; WANT_READ only means that no complete
            // record has arrived yet.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return false;
            char buffer[512];
            const int r = SSL_read(ssl, buffer, sizeof buffer);
            if (r > 0) continue;
            const int e = SSL_get_error(ssl, r);
            ERR_clear_error();
            return e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
        }
    }
};

SyslogOutput::SyslogOutput(SyslogSettings settings)
    : settings_(std::move(settings)), connection_(std::make_unique<Connection>()) {
    char name[256] = {0};
    // The buffer starts zeroed and its last byte is never offered, so a truncated name is still
    // terminated. On failure the empty name becomes "-" in header_field.
    if (::gethostname(name, sizeof name - 1) != 0) name[0] = 0;
    hostname_ = header_field(name, 255);
}

SyslogOutput::~SyslogOutput() {
    // An SSL object holds its own reference to the context, so this may run before connection_ is
    // destroyed and closes its session.
    if (connection_->ctx) SSL_CTX_free(connection_->ctx);
    connection_->ctx = nullptr;
}

std::string SyslogOutput::structured_data(const Finding& f) {
    std::string sd = "[quorvelmar@32473";
    auto param = [&](const char* name, const std::string& value) {
        const std::size_t max = std::string_view(name) == "files" ? kMaxFilesBytes : kMaxFieldBytes;
        // Empty values are left out altogether. The callers below pass "" for a zero count or an
        // unset optional, so those parameters vanish too.
        if (!value.empty()) sd += fmt::format(" {}=\"{}\"", name, sd_value(value, max));
    };
    param("rule", f.rule);
    param("severity", std::string(severity_name(f.severity)));
    param("type", f.type);
    param("source", f.source);
    param("svm", f.svm);
    param("volume", f.volume);
    param("actor", f.actor);
    param("client_ip", f.client_ip);
    param("file_count", f.file_count ? std::to_string(f.file_count) : "");
    param("event_count", f.event_count ? std::to_string(f.event_count) : "");
    param("finding_id", f.finding_id ? std::to_string(*f.finding_id) : "");
    param("first_event", f.first_event ? iso_utc_micros(*f.first_event) : "");
    param("last_event", f.last_event ? iso_utc_micros(*f.last_event) : "");
    param("files", files_text(f));
    param("key", f.key);
    sd += "]";
    return sd;
}

std::string SyslogOutput::cef_line(const Finding& f) {
    std::string line = fmt::format("CEF:0|QuorVelmar|collector|{}|{}|{}|{}|", cef_header(QV_VERSION), cef_header(bounded(f.rule)),
                                   cef_header(bounded(f.reason)), severity_score(f.severity));
    std::vector<std::pair<std::string, std::string>> ext;
    auto add = [&](const char* key, const std::string& value) {
        // msg, the last, is cut with the whole message.
        if (!value.empty()) ext.emplace_back(key, std::string_view(key) == "msg" ? value : bounded(value));
    };
    // CEF times are in milliseconds: 1700000000123456 microseconds become 1700000000123.
    if (f.last_event) add("rt", std::to_string(f.last_event->micros / 1000));
    add("src", f.client_ip);
    add("suser", f.actor);
    add("fname", f.files.empty() ? "" : f.files.front());
    if (!f.svm.empty()) {
        add("cs1Label", "svm");
        add("cs1", f.svm);
    }
    if (!f.volume.empty()) {
        add("cs2Label", "volume");
        add("cs2", f.volume);
    }
    add("cs3Label", "source");
    add("cs3", f.source);
    add("cs4Label", "type");
    add("cs4", f.type);
    if (f.finding_id) {
        add("cn1Label", "findingId");
        add("cn1", std::to_string(*f.finding_id));
    }
    if (f.file_count) add("cnt", std::to_string(f.file_count));
    if (f.first_event) add("start", std::to_string(f.first_event->micros / 1000));
    if (f.last_event) add("end", std::to_string(f.last_event->micros / 1000));
    add("msg", f.reason);
    for (std::size_t i = 0; i < ext.size(); ++i) line += (i ? " " : "") + ext[i].first + "=" + cef_value(ext[i].second);
    return line;
}

std::string SyslogOutput::render(const Finding& f) const {
    // Facility and severity share one number: facility 16 with a high finding (3) gives 16 * 8 + 3
    // = 131.
    const int pri = settings_.facility * 8 + syslog_severity(f.severity);
    // The timestamp is the moment of rendering, so a message rendered again carries a new one. The
    // finding's own times travel in the payload.
    std::string header = fmt::format("<{}>1 {} {} {} {} {} ", pri, iso_utc_micros(now_utc()), hostname_,
                                     header_field(settings_.app_name, 48), ::getpid(), header_field(f.rule, 32));
    if (settings_.format == SyslogFormat::cef) {
        // The "- " stands for absent structured data, which RFC 5424 requires to be marked; the
        // CEF line is then the message text.
        std::string message(utf8_prefix(header + "- " + cef_line(f), kMaxMessage));
        // A cut must not leave half an escape: an odd run of backslashes at the end.
        std::size_t run = 0;
        while (run < message.size() && message[message.size() - 1 - run] == '\\') ++run;
        // Complete escaped backslashes come in pairs, so an odd run means the last one has lost
        // its partner. A message ending in three backslashes loses one and keeps a whole pair.
        if (run % 2) message.pop_back();
        return message;
    }
    // The message is UTF-8: marked with the BOM as the RFC asks.
    return std::string(utf8_prefix(header + structured_data(f) + " \xEF\xBB\xBF" + escape_controls(f.reason), kMaxMessage));
}

SendResult SyslogOutput::send(const std::vector<Finding>& batch, const SendContext& context) {
    // The timeout covers the whole batch, including reconnects, not each finding.
    const Deadline deadline = std::chrono::steady_clock::now() + context.timeout;
    Connection& c = *connection_;
    try {
        for (const Finding& f : batch) {
            std::string message = render(f);
            if (settings_.transport == SyslogTransport::udp) {
                // connect on a datagram socket only fixes the destination, so each send below
                // emits one message as one datagram and needs no length prefix.
                if (c.fd < 0) c.open(settings_, deadline);
                if (::send(c.fd, message.data(), message.size(), MSG_NOSIGNAL) < 0) {
                    // The text is saved first because closing the socket may change errno.
                    const std::string why = std::strerror(errno);
                    c.close();
                    throw TransferError("send failed: " + why);
                }
                continue;
            }
            if (c.peer_closed()) c.open(settings_, deadline);
            // Streams have no message boundaries, so each message is preceded by its length in
            // bytes and a space: "hello" is sent as "5 hello". The length is taken after the cut
            // in render and must match exactly, or the receiver loses its place in the stream.
            c.write_all(std::to_string(message.size()) + " " + message, deadline);
        }
        return SendResult::ok();
    } catch (const TransferError& e) {
        // A failed write may have left half a frame in the stream. Reusing the connection would
        // let the receiver count the next message into that frame, so the next send starts on a
        // new one.
        c.close();
        // Retried by the queue: a warning, unless the peer is not the one it should be.
        if (e.unverified_peer()) logger().error("❌ Syslog {}:{}: {}", settings_.host, settings_.port, e.what());
        else logger().warning("⚠️ Syslog {}:{}: {}", settings_.host, settings_.port, e.what());
        // The result covers the batch as a whole and does not say how many findings went out
        // before the failure, so sending the same batch again repeats those.
        return SendResult::fail(SendResult::transient, e.what());
    }
}

}  // namespace qv::outputs
