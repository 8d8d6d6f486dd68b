/*
 * Sets up a server TLS context of version 1.2 or later from PEM files and tells whether its
 * certificate is valid today. The constructor either finishes the context or throws, naming the
 * setting concerned and OpenSSL's queued errors. An expired certificate does not stop
 * construction, so a caller learns of it by asking validity_problem. Client certificates are
 * demanded only when a client CA file is set.
 */
#include "quorvelmar/audit/fpolicy/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace qv::audit::fpolicy {

// ERR_get_error removes what it returns, so this empties the thread's error queue, oldest entry
// first; a second call would find nothing.
std::string tls_error_text() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? "unknown error" : out;
}

TlsContext::TlsContext(const FpolicyTlsSettings& s) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_) throw std::runtime_error("cannot create a TLS context: " + tls_error_text());
    // Frees the context itself, because no destructor runs for an object whose constructor throws.
    auto fail = [&](const std::string& what) {
        const std::string reason = tls_error_text();
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
        throw std::runtime_error(fmt::format("{}: {}", what, reason));
    };
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx_, SSL_MODE_AUTO_RETRY);
    if (SSL_CTX_use_certificate_chain_file(ctx_, s.certificate.c_str()) != 1) fail("tls.certificate " + s.certificate);
    if (SSL_CTX_use_PrivateKey_file(ctx_, s.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        // OpenSSL compares the key with the certificate as it loads it.
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH)
            fail("tls.key " + s.key + " does not belong to tls.certificate " + s.certificate);
        fail("tls.key " + s.key);
    }
    if (SSL_CTX_check_private_key(ctx_) != 1) fail("tls.key does not belong to tls.certificate");
    if (!s.client_ca.empty()) {
        if (SSL_CTX_load_verify_locations(ctx_, s.client_ca.c_str(), nullptr) != 1) fail("tls.client_ca " + s.client_ca);
        if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.client_ca.c_str())) SSL_CTX_set_client_CA_list(ctx_, names);
        // With SSL_VERIFY_PEER alone a client that sends no certificate would still be accepted;
        // the second flag ends its handshake.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        verifies_clients_ = true;
    }
}

std::string TlsContext::validity_problem() const {
    X509* cert = SSL_CTX_get0_certificate(ctx_);
    if (!cert) return "no certificate";
    auto text = [](const ASN1_TIME* t) {
        std::string out = "?";
        if (BIO* bio = BIO_new(BIO_s_mem())) {
            if (ASN1_TIME_print(bio, t) == 1) {
                char* data = nullptr;
                const long n = BIO_get_mem_data(bio, &data);
                if (n > 0) out.assign(data, static_cast<std::size_t>(n));
            }
            BIO_free(bio);
        }
        return out;
    };
    // X509_cmp_current_time returns 0 for a date it cannot read, so including 0 in both tests
    // reports such a date as a problem.
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) return "expired on " + text(X509_get0_notAfter(cert));
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0) return "not valid before " + text(X509_get0_notBefore(cert));
    return "";
}

TlsContext::~TlsContext() {
    if (ctx_) SSL_CTX_free(ctx_);
}

}  // namespace qv::audit::fpolicy
