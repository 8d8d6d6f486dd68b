#pragma once
// The TLS side of an fpolicy source (OpenSSL): the server's certificate and key and, for mutual
// authentication, the CAs a node's certificate must chain to. TLS 1.2 at least.

#include <memory>
#include <string>

#include "quorvelmar/audit/fpolicy/fpolicy_settings.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace qv::audit::fpolicy {

class TlsContext {
public:
    // Throws std::runtime_error naming the file and OpenSSL's reason when a file cannot be used
    // or the key does not belong to the certificate.
    explicit TlsContext(const FpolicyTlsSettings& settings);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    SSL_CTX* get() const { return ctx_; }
    bool verifies_clients() const { return verifies_clients_; }
    // Why the server's certificate cannot be used now ("expired on Dec 18 10:00:00 2026 GMT",
    // "not valid before ..."); empty when it is within its validity.
    std::string validity_problem() const;

private:
    SSL_CTX* ctx_ = nullptr;
    bool verifies_clients_ = false;
};

// OpenSSL's queued errors as one text (and the queue cleared); "unknown error" when there is none.
std::string tls_error_text();

}  // namespace qv::audit::fpolicy
