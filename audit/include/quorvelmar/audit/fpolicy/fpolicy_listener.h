#pragma once
// FpolicyListener: the FPolicy external server of one source. It binds `listen`, accepts up to
// `max_connections` node connections at once and gives each its own thread, which does all of
// that connection's I/O (TLS included): frames, the session, replies, and the back pressure. A
// connection that sends a bad frame or message, or stays silent for three keep-alive intervals,
// is closed with one WARNING; the others go on. Notifications go into the source's buffer; while
// it is full a connection stops reading (TCP holds ONTAP back too) and every node is sent
// BACK_PRESSURE_APPLY, then BACK_PRESSURE_REM once the buffer has drained below half.
//
// Lines go to the logger "FP" from the connections' threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "quorvelmar/audit/fpolicy/fpolicy_settings.h"
#include "quorvelmar/audit/fpolicy/notification_buffer.h"
#include "quorvelmar/audit/fpolicy/notification_record.h"

namespace qv::audit::fpolicy {

class TlsContext;
class NodeConnection;

// What the listener tells its owner as it happens (metrics); called from the connections' threads.
class ListenerObserver {
public:
    virtual ~ListenerObserver() = default;
    // One message of NotfType `type` from `node` (the peer's address without its port).
    virtual void message_received(std::string_view type, std::string_view node) = 0;
    virtual void connection_opened() = 0;
    virtual void connection_closed() = 0;
};

// A socket bound to a source's `listen` and listening, not yet accepted on: a reload binds a new
// port with it before it stops the running listener, so that a port in use leaves that listener
// and its connections as they were. Closed when it goes unused.
class ListenSocket {
public:
    // Throws std::runtime_error naming the address.
    static ListenSocket open(const FpolicySourceSettings& settings);
    ListenSocket() = default;
    ~ListenSocket();
    ListenSocket(ListenSocket&& other) noexcept;
    ListenSocket& operator=(ListenSocket&& other) noexcept;
    ListenSocket(const ListenSocket&) = delete;
    ListenSocket& operator=(const ListenSocket&) = delete;

    bool valid() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }
    // Gives up the descriptor to the caller.
    int release();

private:
    friend class FpolicyListener;
    ListenSocket(int fd, std::uint16_t port) : fd_(fd), port_(port) {}

    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class FpolicyListener {
public:
    // Run on a connection's thread on each notification before it is buffered (the record's own
    // rules, so that the collector's thread does not): called from several threads at once.
    using RecordHook = std::function<void(BufferedNotification&)>;

    // The settings, buffer and observer (may be null) must outlive the listener; so must what
    // `on_record` (may be empty) uses.
    FpolicyListener(const FpolicySourceSettings& settings, NotificationBuffer& buffer, ListenerObserver* observer = nullptr,
                    RecordHook on_record = {});
    ~FpolicyListener();
    FpolicyListener(const FpolicyListener&) = delete;
    FpolicyListener& operator=(const FpolicyListener&) = delete;

    // Loads the TLS files, binds (unless `bound` is given: it must be of these settings) and starts
    // accepting. Throws std::runtime_error naming the address or the file.
    void start(ListenSocket bound = {});
    // Closes every connection and the socket and joins the threads; what is buffered stays.
    void stop();
    // As stop(), but hands the listening socket over instead of closing it, for a restart on the
    // same address: nothing to bind again, and a node that connects meanwhile waits in the backlog
    // rather than being refused. Empty when it was not listening.
    ListenSocket stop_keeping_socket();

    // The port bound (the one asked for, or the one chosen for port 0).
    std::uint16_t port() const { return port_; }
    std::size_t connections() const { return active_.load(); }
    // Between a start that succeeded and the stop.
    bool listening() const { return listen_fd_ >= 0; }

private:
    void accept_loop();
    void reap(bool all);

    const FpolicySourceSettings& settings_;
    NotificationBuffer& buffer_;
    ListenerObserver* observer_;
    RecordHook on_record_;
    std::unique_ptr<TlsContext> tls_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> active_{0};
    std::thread acceptor_;
    std::mutex connections_mutex_;
    std::list<std::unique_ptr<NodeConnection>> connections_;
    std::mutex arrivals_mutex_;
    FirstArrivals arrivals_;
};

}  // namespace qv::audit::fpolicy
