// `collector --check` on an fpolicy source's TLS files: each file readable, the certificate and
// key parse, the key belongs to the certificate and the client CA file holds certificates; a
// certificate out of its validity is warned of. Certificates made with the openssl program.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "collector/collector_sandbox.h"
#include "support/test_database.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// ca.pem; server.pem/.key signed by it; other.key (of no certificate here); old.pem/.key, valid
// for one day in 2020; junk.pem (text that is no PEM).
class Certificates {
public:
    // Builds all files by one shell script, and throws when it fails, so no case runs with half a
    // set of certificates.
    explicit Certificates(const fs::path& dir) : dir_(dir / "tls") {
        fs::create_directories(dir_);
        // The steps are joined with && and depend on each other: the CA must exist before it can
        // sign server.csr. The old certificate goes through `openssl ca` because that command
        // accepts explicit start and end dates; it needs the small configuration, the empty index
        // and the serial file made just before. The doubled backslashes leave \n for printf to
        // turn into line breaks.
        const std::string script =
            "cd '" + dir_.string() + "' && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=qv-test-ca && "
            "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 && "
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.key && "
            "printf '[ca]\\ndefault_ca = d\\n[d]\\ndatabase = index.txt\\nnew_certs_dir = .\\nserial = serial\\n"
            "default_md = sha256\\npolicy = p\\n[p]\\ncommonName = supplied\\n' > old.cnf && "
            "touch index.txt && echo 01 > serial && "
            "openssl req -newkey rsa:2048 -nodes -keyout old.key -out old.csr -subj /CN=old && "
            "openssl ca -batch -config old.cnf -selfsign -keyfile old.key -in old.csr -startdate 20200101000000Z "
            "-enddate 20200102000000Z -out old.pem && "
            "echo 'not a certificate' > junk.pem";
        // The parentheses run the script in a subshell, so the redirection silences all of its
        // commands and not only the last one.
        if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("openssl failed");
    }
    // Only joins the name to the directory and does not look for the file; the missing key case
    // relies on that with "absent.key".
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

private:
    fs::path dir_;
};

TEST(FpolicyCheck, TlsFilesAreLoadedAsTheListenerLoadsThem) {
    test::TestDatabase db;
    test::CollectorSandbox sandbox;
    const Certificates certs(sandbox.dir());
    // `status` is the expected exit status, and `line` is a piece of text that must occur
    // somewhere in the output.
    struct Case {
        const char* name;
        Json tls;
        int status;
        std::string line;
    };
    // A row whose text ends in ": " stops where the reason for the parse failure begins, so that
    // wording is not pinned. A mismatched key is different: both files parse, and the message
    // names the two of them. The expiry text follows from the script's end date, 20200102000000Z,
    // with the day padded to two characters as in "Jan  2".
    const std::vector<Case> cases = {
        {"certificate and its key", Json{{"certificate", certs.path("server.pem")}, {"key", certs.path("server.key")}}, 0,
         "configuration OK"},
        {"with a client CA",
         Json{{"certificate", certs.path("server.pem")}, {"key", certs.path("server.key")}, {"client_ca", certs.path("ca.pem")}},
         0, "configuration OK"},
        {"missing key file", Json{{"certificate", certs.path("server.pem")}, {"key", certs.path("absent.key")}}, 1,
         "Source fp: cannot read " + certs.path("absent.key") + ": No such file or directory"},
        {"certificate that is no PEM", Json{{"certificate", certs.path("junk.pem")}, {"key", certs.path("server.key")}}, 1,
         "Source fp: tls.certificate " + certs.path("junk.pem") + ": "},
        {"key file that is a certificate", Json{{"certificate", certs.path("server.pem")}, {"key", certs.path("ca.pem")}}, 1,
         "Source fp: tls.key " + certs.path("ca.pem") + ": "},
        {"key of another certificate", Json{{"certificate", certs.path("server.pem")}, {"key", certs.path("other.key")}}, 1,
         "Source fp: tls.key " + certs.path("other.key") + " does not belong to tls.certificate " + certs.path("server.pem")},
        {"client CA that is no PEM",
         Json{{"certificate", certs.path("server.pem")}, {"key", certs.path("server.key")}, {"client_ca", certs.path("junk.pem")}},
         1, "Source fp: tls.client_ca " + certs.path("junk.pem") + ": "},
        // Warned of, as the start does: ONTAP is the one to refuse it.
        {"expired certificate", Json{{"certificate", certs.path("old.pem")}, {"key", certs.path("old.key")}}, 0,
         "warning: ⚠️ Source fp: tls.certificate " + certs.path("old.pem") + ": expired on Jan  2 00:00:00 2020 GMT"},
    };
    // Each case overwrites the configuration in the same sandbox, so only the tls section differs
    // from one run to the next.
    for (const Case& c : cases) {
        // Adds the name of the case to any failure below, which would otherwise point at the same
        // line for all of them.
        SCOPED_TRACE(c.name);
        const Json source{{"name", "fp"},  {"type", "fpolicy"}, {"listen", "127.0.0.1:0"},
                          {"svm", "svm1"}, {"policy_name", "qv"}, {"tls", c.tls}};
        sandbox.write_config(Json{{"audit_sources", Json::array({source})}, {"database", db.database_section()}});
        EXPECT_EQ(sandbox.run({"--check"}), c.status) << sandbox.stdout_text() << sandbox.stderr_text();
        // The two streams are joined because the expected text may be on either one: the table
        // holds a success message, errors and a warning.
        const std::string out = sandbox.stdout_text() + sandbox.stderr_text();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace qv
