/*
 * Builds the certificates by running the openssl command and shares one static object among the
 * callers. The directory name contains the process id, so test processes running side by side do
 * not overwrite each other's files.
 */
#include "support/test_certificates.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace qv::test {

namespace {

namespace fs = std::filesystem;

void run(const std::string& command) {
    // The shell's status is also non-zero when openssl is not installed. Output is discarded, so
    // the exception carries the command to repeat by hand.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("test certificates: failed: " + command);
}

struct Made : TestCertificates {
    Made() {
        dir = fs::temp_directory_path() / fmt::format("qv-test-pki-{}", ::getpid());
        // An earlier process with the same id may have left its directory behind.
        fs::remove_all(dir);
        fs::create_directories(dir);
        ca = dir / "ca.pem";
        other_ca = dir / "other-ca.pem";
        server_cert = dir / "server.pem";
        server_key = dir / "server.key";
        const std::string d = dir.string();
        // -nodes leaves the keys unencrypted; otherwise openssl would want a passphrase.
        const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        run(fmt::format("openssl req -x509 {} -keyout '{}/ca.key' -out '{}' -days 3 -subj '/CN=QuorVelmar peers test CA'", key,
                        d, ca.string()));
        run(fmt::format("openssl req -x509 {} -keyout '{}/other.key' -out '{}' -days 3 -subj '/CN=Unrelated CA'", key, d,
                        other_ca.string()));
        run(fmt::format("openssl req {} -keyout '{}' -out '{}/server.csr' -subj '/CN=localhost'", key, server_key.string(), d));
        // The stream closes with this statement, before the signing command reads the extensions.
        std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                          "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
        run(fmt::format("openssl x509 -req -in '{0}/server.csr' -CA '{1}' -CAkey '{0}/ca.key' -CAcreateserial -out '{2}' "
                        "-days 2 -extfile '{0}/ext.cnf'",
                        d, ca.string(), server_cert.string()));
    }
    ~Made() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

}  // namespace

const TestCertificates& test_certificates() {
    // If the constructor throws, the static stays uninitialised and the next call tries again.
    static const Made made;
    return made;
}

}  // namespace qv::test
