#pragma once
// One node's connection, run on a thread of its own until the peer goes, the connection fails
// or the listener stops it. Internal to the listener.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <openssl/ssl.h>

#include "quorvelmar/audit/fpolicy/fpolicy_listener.h"
#include "quorvelmar/audit/fpolicy/node_session.h"

namespace qv::audit::fpolicy {

class NodeConnection {
public:
    // Takes `fd`; `tls` may be null (plain TCP). Starts the thread.
    NodeConnection(int fd, std::string peer_ip, std::string peer, const FpolicySourceSettings& settings,
                   NotificationBuffer& buffer, const TlsContext* tls, ListenerObserver* observer,
                   const FpolicyListener::RecordHook* on_record,
                   NodeSession::FirstArrival first_arrival, const std::atomic<bool>& stopping);
    ~NodeConnection();  // joins
    NodeConnection(const NodeConnection&) = delete;
    NodeConnection& operator=(const NodeConnection&) = delete;

    bool finished() const { return finished_.load(); }
    // Wakes a thread blocked in a read (the listener is stopping).
    void interrupt();

private:
    void run();
    bool tls_accept();
    // >0 bytes read, 0 the peer closed, -1 nothing within the poll interval, -2 failed.
    long read_some(char* data, std::size_t size);
    bool write_all(const std::string& bytes);
    bool send_message(std::string_view type, std::string_view body);

    int fd_;
    std::string peer_ip_;
    std::string peer_;
    const FpolicySourceSettings& settings_;
    NotificationBuffer& buffer_;
    const TlsContext* tls_;
    ListenerObserver* observer_;
    const FpolicyListener::RecordHook* on_record_;  // the listener's; may be empty
    const std::atomic<bool>& stopping_;
    NodeSession session_;
    SSL* ssl_ = nullptr;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace qv::audit::fpolicy
