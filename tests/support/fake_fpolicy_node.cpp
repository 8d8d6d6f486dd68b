/*
 * Builds FPolicy messages as text and exchanges them with a server over loopback, playing the
 * node's side. Outgoing data is nested: a body from handshake() or screen_req() is wrapped by
 * payload(), then by frame(), and send_raw() writes the result to the socket or through TLS.
 * Incoming bytes go through read_some() into in_, which outlives each call, and whole frames are
 * cut from its front. receive() and wait_closed() share that buffer and the type log, so a frame
 * taken by one is not seen by the other.
 */
#include "support/fake_fpolicy_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace qv::test {

namespace fpolicy_frames {

// A payload of 300 bytes gets the length bytes 00 00 01 2c, and the frame is 306 bytes long: the
// six header bytes are not part of the length.
std::string frame(const std::string& payload) {
    const std::uint64_t n = payload.size();
    std::string f;
    f += '"';
    f += static_cast<char>((n >> 24) & 0xff);
    f += static_cast<char>((n >> 16) & 0xff);
    f += static_cast<char>((n >> 8) & 0xff);
    f += static_cast<char>(n & 0xff);
    f += '"';
    return f + payload;
}

// ContentLen counts the body alone, so for a 5-byte body it is 5, while the length written by
// frame() also covers the header, the two newlines and the NUL.
std::string payload(const std::string& type, const std::string& body) {
    std::string p = "<?xml version=\"1.0\"?><Header><NotfType>" + type + "</NotfType><ContentLen>" +
                    std::to_string(body.size()) + "</ContentLen><DataFormat>XML</DataFormat></Header>";
    if (!body.empty()) p += "\n\n" + body;
    // Appended as a char, because a string literal would end at the NUL and add nothing.
    p += '\0';
    return p;
}

// The values go in verbatim, without XML escaping, so callers pass text that already fits inside
// an element. The versions keep the order given.
std::string handshake(const std::string& vs_uuid, const std::string& policy, const std::string& session,
                      const std::vector<std::string>& versions) {
    std::string b = "<?xml version=\"1.0\"?><Handshake><VsUUID>" + vs_uuid + "</VsUUID><PolicyName>" + policy +
                    "</PolicyName><SessionId>" + session + "</SessionId><ProtVersion>";
    for (const std::string& v : versions) b += "<Vers>" + v + "</Vers>";
    return b + "</ProtVersion></Handshake>";
}

std::string screen_req(std::uint64_t req_id, const std::string& req_type, const std::string& path, const Operation& op) {
    // rfind() with position 0 can match only at the start, which makes it a prefix test. The
    // result picks the path style and whether ProtVer is written.
    const bool smb = req_type.rfind("SMB_", 0) == 0;
    auto path_entry = [&](const std::string& p) {
        std::string name = p;
        // Works on a copy, so "/a/b.txt" goes out as "\a\b.txt" for SMB while the caller's string
        // keeps its slashes.
        if (smb)
            for (char& c : name)
                if (c == '/') c = '\\';
        return std::string("<Path><PathNameType>") + (smb ? "WIN_NAME" : "UNIX_NAME") + "</PathNameType><PathName>" + name +
               "</PathName></Path>";
    };
    // Named after the operation: SMB_CREAT_DIR -> SmbCreatDirReq.
    std::string element;
    // True at the start and after each underscore, so the next letter keeps its case and the rest
    // are lowered: NFS_WR gives NfsWr, then NfsWrReq.
    bool upper = true;
    for (char c : req_type) {
        if (c == '_') {
            upper = true;
            continue;
        }
        element += upper ? c : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        upper = false;
    }
    element += "Req";
    std::string b = "<?xml version=\"1.0\"?><FscreenReq><ReqId>" + std::to_string(req_id) + "</ReqId><ReqType>" + req_type +
                    "</ReqType><NotfInfo><" + element + "><CommonInfo><ProtCommonInfo><ClientIp>" + op.client_ip +
                    "</ClientIp>";
    if (op.generation_time_us) b += "<GenerationTime>" + std::to_string(*op.generation_time_us) + "</GenerationTime>";
    // A Windows SID takes precedence when both identities are set; with neither, the user elements
    // are left out altogether.
    if (op.win_sid) b += "<UsrIdType>WIN_ONLY</UsrIdType><UsrContext><WinSid>" + *op.win_sid + "</WinSid></UsrContext>";
    else if (op.unix_uid) b += "<UsrIdType>UNIX_ONLY</UsrIdType><UsrContext><UnixUid>" + *op.unix_uid + "</UnixUid></UsrContext>";
    b += "<AccessPath>" + path_entry(path) + "</AccessPath><VolMsid>" + op.vol_msid +
         "</VolMsid><FileSize>4096</FileSize><NumHardLnk>1</NumHardLnk><FileType>FILE</FileType></ProtCommonInfo></CommonInfo>";
    if (smb) b += "<ProtVer>3.1</ProtVer>";
    // The target goes through the same path_entry as the source, so both paths of a rename use the
    // same separator and name type.
    if (op.target_path) b += "<TargetAccessPath>" + path_entry(*op.target_path) + "</TargetAccessPath>";
    if (op.wr_bytes) b += "<WrBytes>" + std::to_string(*op.wr_bytes) + "</WrBytes>";
    return b + "</" + element + "></NotfInfo></FscreenReq>";
}

}  // namespace fpolicy_frames

// The 10 is the length of the opening tag. An end tag found before the opening one is rejected,
// since b - a - 10 would wrap around to a huge length.
std::string fpolicy_payload_type(const std::string& payload) {
    const std::size_t a = payload.find("<NotfType>");
    const std::size_t b = payload.find("</NotfType>");
    if (a == std::string::npos || b == std::string::npos || b < a) return "";
    return payload.substr(a + 10, b - a - 10);
}

FakeFpolicyNode::FakeFpolicyNode(std::uint16_t port, std::optional<Tls> tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The destructor does not run for an object whose constructor throws, so the descriptor is
    // closed by hand before the exception leaves.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    // Turns off the delay that gathers small writes, so that a short frame leaves at once.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Leaving ssl_ null is what marks a plain connection: send_raw(), read_some() and
    // peer_certificate_pem() all branch on it.
    if (!tls) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    // The test's server certificate is self-made: the node does not check it.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    if (!tls->client_certificate.empty()) {
        if (SSL_CTX_use_certificate_file(ctx_, tls->client_certificate.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, tls->client_key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("cannot load the node's certificate");
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // Runs on the connected, blocking socket, so the constructor returns only after the handshake
    // is complete. The thread's OpenSSL error queue is emptied on failure so that old entries
    // cannot distort a later SSL_get_error().
    if (SSL_connect(ssl_) != 1) {
        ERR_clear_error();
        throw std::runtime_error("TLS handshake failed");
    }
}

// SSL_set_fd() does not hand over ownership of the descriptor, so SSL_free() leaves it open and it
// is closed here. No TLS shutdown is sent first; the peer just sees the connection end.
FakeFpolicyNode::~FakeFpolicyNode() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
}

std::string FakeFpolicyNode::peer_certificate_pem() const {
    if (!ssl_) return "";
    // This call returns a reference of its own, which the X509_free() below gives back.
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return "";
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    // The data pointer refers to memory inside the BIO, so the text is copied before the BIO is
    // freed.
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(out);
    X509_free(cert);
    return pem;
}

// Either write may accept just part of the data, so the loop goes on from done: if 100 of 306
// bytes went out, the next call starts at offset 100 with 206 left. Empty input returns true
// without touching the connection.
bool FakeFpolicyNode::send_raw(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        long n;
        if (ssl_) {
            n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
            if (n <= 0) {
                ERR_clear_error();
                return false;
            }
        } else {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE could end the test process.
            n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

long FakeFpolicyNode::read_some(char* data, std::size_t size, int timeout_ms) {
    // Bytes that TLS has already decrypted no longer show up on the socket, so polling while some
    // are pending could time out with data at hand.
    if (!ssl_ || SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, timeout_ms);
        if (r == 0) return -1;
        if (r < 0) return 0;
    }
    if (!ssl_) {
        const ssize_t n = ::recv(fd_, data, size, 0);
        // End of stream and a receive error are both reported as 0, which callers take as closed.
        return n <= 0 ? 0 : n;
    }
    const int n = SSL_read(ssl_, data, static_cast<int>(size));
    if (n > 0) return n;
    const int e = SSL_get_error(ssl_, n);
    ERR_clear_error();
    // WANT_READ means that no application data was ready yet, so it counts as a time-out and the
    // callers loop until their own deadline.
    return e == SSL_ERROR_WANT_READ ? -1 : 0;
}

// The deadline is fixed once, so a server that trickles bytes cannot extend it. The buffer is
// checked before the clock: a complete frame left over from an earlier read is returned even with
// a zero time-out.
std::optional<std::string> FakeFpolicyNode::receive(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (in_.size() >= 6) {
            const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
            // The bytes are read as unsigned so that values above 127 are not sign-extended. Bytes
            // 00 00 01 2c give 300, and the frame is complete once 306 bytes are buffered.
            const std::size_t n = (std::size_t{p[1]} << 24) | (std::size_t{p[2]} << 16) | (std::size_t{p[3]} << 8) | p[4];
            if (in_.size() >= 6 + n) {
                std::string payload = in_.substr(6, n);
                in_.erase(0, 6 + n);
                types_.push_back(fpolicy_payload_type(payload));
                return payload;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than a whole millisecond left already counts as timed
        // out. A partial frame stays in in_ for the next call.
        if (left.count() <= 0) return std::nullopt;
        char buf[65536];
        const long n = read_some(buf, sizeof buf, static_cast<int>(left.count()));
        if (n == 0) return std::nullopt;
        if (n > 0) in_.append(buf, static_cast<std::size_t>(n));
    }
}

// Returns the first frame that arrives, within receive()'s default time-out, without checking its
// type; the caller inspects the payload.
std::optional<std::string> FakeFpolicyNode::handshake(const std::string& vs_uuid, const std::string& policy,
                                                      const std::string& session, const std::vector<std::string>& versions) {
    if (!send("NEGO_REQ", fpolicy_frames::handshake(vs_uuid, policy, session, versions))) return std::nullopt;
    return receive();
}

bool FakeFpolicyNode::wait_closed(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        char buf[65536];
        const long n = read_some(buf, sizeof buf, static_cast<int>(left.count()));
        if (n == 0) return true;
        if (n > 0) {
            in_.append(buf, static_cast<std::size_t>(n));
            // One read can bring several frames, so all complete ones are logged and removed, and
            // an unfinished tail waits for more bytes. Their payloads are gone for a later
            // receive(); just the types remain.
            while (in_.size() >= 6) {
                const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
                const std::size_t len = (std::size_t{p[1]} << 24) | (std::size_t{p[2]} << 16) | (std::size_t{p[3]} << 8) | p[4];
                if (in_.size() < 6 + len) break;
                types_.push_back(fpolicy_payload_type(in_.substr(6, len)));
                in_.erase(0, 6 + len);
            }
        }
    }
}

}  // namespace qv::test
