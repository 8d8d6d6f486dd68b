/*
 * Tests whether a HOST:PORT text can be listened on by actually doing it once. The text is split
 * at its last colon and resolved, and a TCP socket is opened, bound and set listening on the first
 * address found. A failed step throws std::runtime_error with the purpose, the address and the
 * reason. A normal return reserves nothing, because the socket is closed on the way out.
 */
#include "quorvelmar/listen_check.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qv {

namespace {

struct AddressList {
    addrinfo* head = nullptr;
    ~AddressList() {
        if (head) ::freeaddrinfo(head);
    }
};

struct Socket {
    int fd;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

void check_listen_bindable(const std::string& listen, const std::string& purpose) {
    // Throws, so nothing after a call to it runs; the two destructors release what was acquired.
    auto fail = [&](const std::string& reason) {
        throw std::runtime_error("cannot " + purpose + " on " + listen + ": " + reason);
    };
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos) fail("no port");
    std::string host = listen.substr(0, colon);
    const std::string port = listen.substr(colon + 1);
    // getaddrinfo wants an IPv6 address bare: "[::1]:9000" gives host "[::1]" and port "9000", and
    // the host becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    AddressList addresses;
    // An empty host is passed as null, which with AI_PASSIVE means the wildcard address;
    // AI_NUMERICSERV makes a service name in place of a port number an error.
    if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &addresses.head); rc != 0)
        fail(::gai_strerror(rc));
    // The endpoint takes the first address the resolver gives.
    const addrinfo* a = addresses.head;
    Socket s{::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol)};
    if (s.fd < 0) fail(std::strerror(errno));
    int on = 1;
    ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(s.fd, a->ai_addr, a->ai_addrlen) != 0) fail(std::strerror(errno));
    // Bound is not enough: another socket may hold the port with SO_REUSEADDR but not be listening.
    if (::listen(s.fd, 1) != 0) fail(std::strerror(errno));
}

}  // namespace qv
