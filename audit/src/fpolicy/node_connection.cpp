/*
 * Serves one node's connection on its own thread from accept to close. Bytes read from the socket
 * or from TLS go into the frame reader, whole frames become messages, and the session decides on a
 * reply, a record or a close. Records go to the shared buffer; while it is full, one record is
 * held back and reading stops. The destructor interrupts and joins the thread before it releases
 * the TLS state and the descriptor.
 */
#include "node_connection.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "quorvelmar/audit/fpolicy/framing.h"
#include "quorvelmar/audit/fpolicy/message.h"
#include "quorvelmar/audit/fpolicy/control_messages.h"
#include "quorvelmar/audit/fpolicy/tls_context.h"
#include "quorvelmar/clock.h"
#include "quorvelmar/logging.h"

namespace qv::audit::fpolicy {

namespace {

// Also the longest an idle read waits before the loop looks at the stop flag again.
constexpr int kPollMillis = 100;
constexpr double kTlsHandshakeSeconds = 10;
constexpr std::size_t kReadChunk = 64 * 1024;

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

log::Logger& fp_log() { return log::get_logger("FP"); }

}  // namespace

NodeConnection::NodeConnection(int fd, std::string peer_ip, std::string peer, const FpolicySourceSettings& settings,
                               NotificationBuffer& buffer, const TlsContext* tls, ListenerObserver* observer,
                               const FpolicyListener::RecordHook* on_record,
                               NodeSession::FirstArrival first_arrival, const std::atomic<bool>& stopping)
    : fd_(fd),
      peer_ip_(std::move(peer_ip)),
      peer_(std::move(peer)),
      settings_(settings),
      buffer_(buffer),
      tls_(tls),
      observer_(observer),
      on_record_(on_record),
      stopping_(stopping),
      session_(settings, peer_, std::move(first_arrival)) {
    // Started in the constructor's body, when the members that run uses are already initialized.
    // The session is built from peer_, as the parameter has been moved from by then.
    thread_ = std::thread([this] { run(); });
}

// The thread uses both ssl_ and fd_, so they may be released only after the join. The interrupt
// comes first to wake a thread that waits on the socket.
NodeConnection::~NodeConnection() {
    interrupt();
    if (thread_.joinable()) thread_.join();
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
}

// Shuts the socket down but does not close it. This wakes the other thread's poll or read, while
// the descriptor number stays reserved until the destructor closes it.
void NodeConnection::interrupt() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Returns the number of bytes read, 0 when the node closed in an orderly way, -1 when there is
// nothing yet and the caller should try again, and -2 when the connection failed.
long NodeConnection::read_some(char* data, std::size_t size) {
    // OpenSSL may hold decrypted bytes that are no longer in the socket. Polling would then wait
    // although data is ready, so the poll is skipped.
    if (!ssl_ || SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, kPollMillis);
        if (r == 0 || (r < 0 && errno == EINTR)) return -1;
        if (r < 0) return -2;
    }
    if (!ssl_) {
        const ssize_t n = ::recv(fd_, data, size, 0);
        if (n < 0) return errno == EAGAIN || errno == EINTR ? -1 : -2;
        return n;
    }
    const int n = SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(size, INT32_MAX)));
    if (n > 0) return n;
    const int e = SSL_get_error(ssl_, n);
    // The error queue belongs to the thread, and a leftover entry could distort the next
    // SSL_get_error.
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -1;
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    return -2;
}

// Repeats partial writes until everything is out. A send that makes no progress within the
// socket's send timeout returns false, and the caller then ends the connection.
bool NodeConnection::write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (ssl_) {
            const int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
            if (n <= 0) {
                ERR_clear_error();
                return false;
            }
            done += static_cast<std::size_t>(n);
        } else {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
            // SIGPIPE, which would by default end the process.
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
    }
    return true;
}

bool NodeConnection::send_message(std::string_view type, std::string_view body) {
    return write_all(encode_frame(build_payload(type, body)));
}

// The short receive timeout set in run makes a waiting SSL_accept return, so the deadline and the
// stop flag are looked at regularly. On failure ssl_ stays set and the destructor frees it.
bool NodeConnection::tls_accept() {
    ssl_ = SSL_new(tls_->get());
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
        fp_log().warning("⚠️ FPolicy {} {}: TLS setup failed: {}", settings_.name, peer_, tls_error_text());
        return false;
    }
    const double deadline = steady_seconds() + kTlsHandshakeSeconds;
    while (!stopping_.load()) {
        const int r = SSL_accept(ssl_);
        if (r == 1) return true;
        const int e = SSL_get_error(ssl_, r);
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && steady_seconds() < deadline) {
            pollfd p{fd_, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            ::poll(&p, 1, kPollMillis);
            continue;
        }
        fp_log().warning("⚠️ FPolicy {} {}: TLS handshake failed, connection closed: {}", settings_.name, peer_,
                         e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? std::string("timed out") : tls_error_text());
        return false;
    }
    return false;
}

void NodeConnection::run() {
    if (observer_) observer_->connection_opened();
    fp_log().info("🔌 FPolicy {}: node connected from {}{}", settings_.name, peer_, tls_ ? " (TLS)" : "");
    // Sends and TLS handshakes that make no progress end the connection rather than the thread.
    timeval send_timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    // 100 * 1000 microseconds, which is the same 0.1 s as the poll.
    timeval recv_timeout{0, kPollMillis * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &recv_timeout, sizeof recv_timeout);

    // An empty text means that the reason has already been logged or needs no closing line.
    std::string why = "closed by the node";
    if (tls_ && !tls_accept()) {
        why.clear();
    } else {
        FrameReader frames(settings_.max_message_bytes);
        std::optional<BufferedNotification> pending;  // read, not yet taken by the full buffer
        bool pressure_sent = false;
        // With a keep-alive of 120 seconds the limit is 360 seconds.
        const double silence_limit = 3 * settings_.keep_alive_seconds;
        double last_heard = steady_seconds();
        std::string chunk(kReadChunk, '\0');
        auto end_with_warning = [&](const std::string& line) {
            fp_log().warning("{}", line);
            why.clear();
        };
        for (;;) {
            if (stopping_.load()) {
                why = "closed: the listener is stopping";
                break;
            }
            // Sends a message only when the buffer's state differs from what this node was last
            // told. It waits for the negotiation because the message carries the session id.
            if (session_.negotiated() && buffer_.back_pressure() != pressure_sent) {
                pressure_sent = !pressure_sent;
                if (!send_message(pressure_sent ? notf::kBackPressureApply : notf::kBackPressureRem,
                                  back_pressure_body(session_.session_id(), pressure_sent))) {
                    why = "closed: the back-pressure message could not be sent";
                    break;
                }
                fp_log().info("{} FPolicy {} {}: {}", pressure_sent ? "⏸️" : "▶️", settings_.name, peer_,
                              pressure_sent ? "buffer full, BACK_PRESSURE_APPLY sent" : "buffer drained, BACK_PRESSURE_REM sent");
            }
            // While a record waits, nothing is read from the socket, so TCP itself slows the node
            // down. The loop still passes the stop and back-pressure checks above on each round.
            if (pending) {
                if (!buffer_.try_push(*pending)) {
                    // Held back by us, not silent: the node cannot be blamed for what we do not read.
                    last_heard = steady_seconds();
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
                pending.reset();
            }
            // Every whole frame already read, until one waits for room in the buffer.
            bool closing = false;
            // A framing, parsing or session error ends the connection, because after a bad frame
            // the start of the next one is unknown.
            try {
                while (!pending && !closing) {
                    std::optional<std::string> payload = frames.next();
                    if (!payload) break;
                    const Message message = parse_message(*payload);
                    if (observer_) observer_->message_received(message.type, peer_ip_);
                    NodeSession::Outcome outcome = session_.handle(message, now_utc());
                    for (const auto& line : outcome.lines) fp_log().log(line.level, line.text);
                    if (outcome.reply && !write_all(encode_frame(*outcome.reply))) {
                        why = "closed: a reply could not be sent";
                        closing = true;
                        break;
                    }
                    if (outcome.close) {
                        // The session's own lines, logged above, stand in for the closing line.
                        why.clear();
                        closing = true;
                        break;
                    }
                    if (outcome.record) {
                        BufferedNotification item{std::move(*outcome.record), steady_ns(), {}};
                        if (on_record_ && *on_record_) (*on_record_)(item);
                        // A refused item is moved into pending afterwards, so this relies on a
                        // failed try_push leaving it intact.
                        if (!buffer_.try_push(item)) pending = std::move(item);
                    }
                }
            } catch (const std::exception& e) {
                end_with_warning(fmt::format("⚠️ FPolicy {} {}: {}; connection closed", settings_.name, peer_, e.what()));
                break;
            }
            if (closing) break;
            if (pending) continue;
            // Checked before the read, which waits about 100 ms at most, so silence is noticed
            // soon after the limit passes.
            if (steady_seconds() - last_heard > silence_limit) {
                end_with_warning(fmt::format("⚠️ FPolicy {} {}: silent for more than {} s (3 keep-alive intervals); "
                                             "connection closed",
                                             settings_.name, peer_, silence_limit));
                break;
            }
            const long n = read_some(chunk.data(), chunk.size());
            if (n == -1) continue;
            if (n == 0) break;
            if (n < 0) {
                why = stopping_.load() ? "closed: the listener is stopping" : "closed: the connection failed";
                break;
            }
            // Any received bytes count as a sign of life, even part of a frame.
            last_heard = steady_seconds();
            frames.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        }
        // Read but not yet buffered: kept beyond the bound (one per connection) rather than lost.
        if (pending) buffer_.push_over_capacity(std::move(*pending));
    }
    if (!why.empty()) fp_log().info("🔌 FPolicy {} {}: {}", settings_.name, peer_, why);
    if (ssl_) SSL_shutdown(ssl_);
    if (observer_) observer_->connection_closed();
    // Set last, so that reap finds a thread that is about to return and its join takes hardly any
    // time.
    finished_.store(true);
}

}  // namespace qv::audit::fpolicy
