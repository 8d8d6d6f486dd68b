#pragma once
// A fake ONTAP node for the FPolicy tests: it connects to the server on 127.0.0.1 (plain TCP or
// TLS, with or without a client certificate) and sends frames built here byte by byte from the
// protocol's public description, not by the code under test.
//
//     FakeFpolicyNode node(listener.port());
//     auto resp = node.handshake("vs-1", "qv", "sess-1", {"1.1", "1.2", "2.0"});  // NEGO_RESP payload
//     node.send("SCREEN_REQ", fpolicy_frames::screen_req(1, "SMB_WR", "/a/b.txt", {}));
//
// Used by one thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace qv::test {

namespace fpolicy_frames {
// '"', the payload's length (4 bytes, big-endian), '"', the payload.
std::string frame(const std::string& payload);
// The header (NotfType, ContentLen, DataFormat XML), "\n\n", the body and one NUL; a message
// without a body is the header and one NUL.
std::string payload(const std::string& type, const std::string& body);
std::string handshake(const std::string& vs_uuid, const std::string& policy, const std::string& session,
                      const std::vector<std::string>& versions);

struct Operation {
    std::string client_ip = "10.0.0.1";
    std::optional<std::string> win_sid;   // SMB user
    std::optional<std::string> unix_uid;  // NFS user
    std::optional<std::int64_t> generation_time_us;
    std::string vol_msid = "1001";
    std::optional<std::string> target_path;  // renames
    std::optional<std::int64_t> wr_bytes;    // SMB close
};
// A SCREEN_REQ body for `req_type` (e.g. "SMB_REN", "NFS_WR") on `path`: an SMB path as WIN_NAME
// ("\" separated, given with "/" here), an NFS path as UNIX_NAME.
std::string screen_req(std::uint64_t req_id, const std::string& req_type, const std::string& path, const Operation& op);
}  // namespace fpolicy_frames

class FakeFpolicyNode {
public:
    struct Tls {
        std::string client_certificate;  // empty: none offered
        std::string client_key;
    };
    // Connects; throws std::runtime_error when it cannot (or the TLS handshake fails).
    explicit FakeFpolicyNode(std::uint16_t port, std::optional<Tls> tls = std::nullopt);
    ~FakeFpolicyNode();
    FakeFpolicyNode(const FakeFpolicyNode&) = delete;
    FakeFpolicyNode& operator=(const FakeFpolicyNode&) = delete;

    // False once the connection is gone.
    bool send_raw(const std::string& bytes);
    bool send(const std::string& type, const std::string& body) {
        return send_raw(fpolicy_frames::frame(fpolicy_frames::payload(type, body)));
    }
    // The payload of the next frame from the server; nullopt on time-out or when it closed.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // NEGO_REQ, then the server's answer (its payload); nullopt when none came.
    std::optional<std::string> handshake(const std::string& vs_uuid, const std::string& policy,
                                         const std::string& session, const std::vector<std::string>& versions);
    // True once the server has closed the connection (reading and dropping what it sends).
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The NotfType of each frame received so far by receive() and wait_closed().
    const std::vector<std::string>& received_types() const { return types_; }
    // The certificate the server showed in the TLS handshake, as PEM; "" without TLS.
    std::string peer_certificate_pem() const;

private:
    // >0 read, 0 closed, -1 time-out.
    long read_some(char* data, std::size_t size, int timeout_ms);

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string in_;
    std::vector<std::string> types_;
};

// The NotfType of a payload ("" when none), read with plain text search.
std::string fpolicy_payload_type(const std::string& payload);

}  // namespace qv::test
