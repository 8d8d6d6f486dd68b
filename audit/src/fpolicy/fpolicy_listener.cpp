/*
 * Accepts TCP connections from storage nodes for one source and gives each accepted one a
 * NodeConnection with its own thread. A listening socket is opened or handed in at start, polled
 * by a single acceptor thread, and can be taken back at stop so that a restart keeps the port. The
 * acceptor adds connections and reaps finished ones, while stop reaps the rest after joining it.
 * The connections share the notification buffer, the TLS context and the arrival times, so these
 * must outlive them.
 */
#include "quorvelmar/audit/fpolicy/fpolicy_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "node_connection.h"
#include "quorvelmar/audit/fpolicy/tls_context.h"
#include "quorvelmar/logging.h"

namespace qv::audit::fpolicy {

namespace {

struct HostPort {
    std::string host;
    std::string port;
};

// Splits at the last colon, or after the bracket for IPv6, and relies on the form having been
// checked when the settings were parsed. "[::1]:9000" has its bracket at index 4, giving host
// "::1" and port "9000" from index 6.
HostPort split_listen(const std::string& listen) {
    if (!listen.empty() && listen.front() == '[') {
        const std::size_t close = listen.find(']');
        return {listen.substr(1, close - 1), listen.substr(close + 2)};
    }
    const std::size_t colon = listen.rfind(':');
    return {listen.substr(0, colon), listen.substr(colon + 1)};
}

// "ip" and "ip:port" (IPv6 in brackets) of a peer.
std::pair<std::string, std::string> peer_names(const sockaddr_storage& addr) {
    char host[NI_MAXHOST] = "?";
    char port[NI_MAXSERV] = "?";
    ::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV);
    const std::string ip = host;
    return {ip, addr.ss_family == AF_INET6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port)};
}

log::Logger& fp_log() { return log::get_logger("FP"); }

}  // namespace

ListenSocket ListenSocket::open(const FpolicySourceSettings& settings) {
    const HostPort where = split_listen(settings.listen);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &found); rc != 0)
        throw std::runtime_error(fmt::format("FPolicy {}: cannot resolve {}: {}", settings.name, settings.listen, gai_strerror(rc)));
    ListenSocket out;
    std::string error = "no address";
    // Tries the resolved addresses in order until one both binds and listens. The error text keeps
    // the latest bind or listen failure, which the exception below reports if none succeeds.
    for (addrinfo* a = found; a && out.fd_ < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 64) == 0) {
            out.fd_ = fd;
            // With port 0 the system picks the port at bind, so the real number has to be read
            // back from the socket.
            sockaddr_storage bound{};
            socklen_t len = sizeof bound;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
            out.port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        } else {
            error = std::strerror(errno);
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    if (out.fd_ < 0)
        throw std::runtime_error(fmt::format("FPolicy {}: cannot listen on {}: {}", settings.name, settings.listen, error));
    return out;
}

ListenSocket::~ListenSocket() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1 so that its destructor does not close the descriptor this object now
// owns.
ListenSocket::ListenSocket(ListenSocket&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }

ListenSocket& ListenSocket::operator=(ListenSocket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        port_ = other.port_;
        other.fd_ = -1;
    }
    return *this;
}

// Gives up ownership: from here the caller must close the descriptor, and the destructor leaves it
// alone.
int ListenSocket::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

FpolicyListener::FpolicyListener(const FpolicySourceSettings& settings, NotificationBuffer& buffer,
                                 ListenerObserver* observer, RecordHook on_record)
    : settings_(settings), buffer_(buffer), observer_(observer), on_record_(std::move(on_record)) {}

FpolicyListener::~FpolicyListener() { stop(); }

void FpolicyListener::start(ListenSocket bound) {
    // A start after a stop reads the settings again (a reload may have changed them).
    tls_ = settings_.tls ? std::make_unique<TlsContext>(*settings_.tls) : nullptr;
    if (tls_)
        if (const std::string problem = tls_->validity_problem(); !problem.empty())
            fp_log().warning("⚠️ Source {}: tls.certificate {}: {}", settings_.name, settings_.tls->certificate, problem);
    // A socket kept from stop_keeping_socket is reused as it is; otherwise a new one is opened
    // from the settings.
    if (!bound.valid()) bound = ListenSocket::open(settings_);
    port_ = bound.port();
    listen_fd_ = bound.release();
    // Must be cleared before the thread starts, or accept_loop would see the old stop and return
    // at once.
    stopping_.store(false);
    acceptor_ = std::thread([this] { accept_loop(); });
    fp_log().info("👂 FPolicy {}: listening on {} (port {}){}", settings_.name, settings_.listen, port_,
                  tls_ ? (tls_->verifies_clients() ? ", TLS with client certificates" : ", TLS") : "");
}

// The returned socket is discarded here, and its destructor closes the port.
void FpolicyListener::stop() { stop_keeping_socket(); }

// The order matters: once the acceptor is joined nothing can add a connection, so the reap that
// follows catches them all, and nothing polls the descriptor when it is handed over. A call on a
// stopped listener returns an empty socket, which makes a repeated stop harmless.
ListenSocket FpolicyListener::stop_keeping_socket() {
    if (listen_fd_ < 0 && !acceptor_.joinable()) return {};
    stopping_.store(true);
    if (acceptor_.joinable()) acceptor_.join();
    reap(true);
    ListenSocket kept(listen_fd_, port_);
    listen_fd_ = -1;
    return kept;
}

void FpolicyListener::reap(bool all) {
    std::lock_guard lock(connections_mutex_);
    // Interrupting them all first lets the threads wind down side by side; otherwise the joins
    // below would wait for one after another.
    if (all)
        for (auto& c : connections_) c->interrupt();
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (all || (*it)->finished()) {
            it = connections_.erase(it);  // joins
            --active_;
        } else {
            ++it;
        }
    }
}

void FpolicyListener::accept_loop() {
    while (!stopping_.load()) {
        reap(false);
        pollfd p{listen_fd_, POLLIN, 0};
        // The 100 ms timeout bounds how long a stop waits for this thread and how long a finished
        // connection goes unreaped.
        if (::poll(&p, 1, 100) <= 0) continue;
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto [ip, peer] = peer_names(addr);
        // A finished connection counts towards the limit until reap removes it.
        if (active_.load() >= settings_.max_connections) {
            fp_log().warning("⚠️ FPolicy {}: connection from {} refused: max_connections ({}) reached", settings_.name, peer,
                             settings_.max_connections);
            ::close(fd);
            continue;
        }
        // Connections call this from their own threads but share one arrivals_, hence the lock.
        NodeSession::FirstArrival first = [this](const std::string& key, Instant arrival) {
            std::lock_guard lock(arrivals_mutex_);
            return arrivals_.time_for(key, arrival);
        };
        std::lock_guard lock(connections_mutex_);
        ++active_;
        connections_.push_back(std::make_unique<NodeConnection>(fd, ip, peer, settings_, buffer_, tls_.get(), observer_, &on_record_,
                                                                std::move(first), stopping_));
    }
}

}  // namespace qv::audit::fpolicy
