#pragma once
// A throwaway PKI for the TLS peers of the tests, made with the openssl command once per process:
// a CA, a server certificate it signed for 127.0.0.1 and localhost (subjectAltName), and a second
// CA that signed nothing here (what a client with the wrong trust holds). Removed at exit.
//
//   const qv::test::TestCertificates& pki = qv::test::test_certificates();
//   ... server with pki.server_cert / pki.server_key, client trusting pki.ca ...

#include <filesystem>

namespace qv::test {

struct TestCertificates {
    std::filesystem::path dir;
    std::filesystem::path ca;           // PEM, the CA that signed the server's certificate
    std::filesystem::path other_ca;     // PEM, an unrelated CA
    std::filesystem::path server_cert;  // PEM, CN=localhost, SAN DNS:localhost, IP:127.0.0.1
    std::filesystem::path server_key;   // PEM, unencrypted
};

// Throws std::runtime_error when openssl fails.
const TestCertificates& test_certificates();

}  // namespace qv::test
