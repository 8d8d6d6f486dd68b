// The ONTAP REST client against the fake ONTAP server over TLS: certificate checks, the password
// kept out of every error text, and which failures count as transient.

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "quorvelmar/response/ontap_client.h"
#include "support/fake_ontap_rest.h"
#include "support/temp_dir.h"

namespace {

using qv::response::ClusterSettings;
using qv::response::OntapClient;
using qv::response::OntapError;
using qv::test::FakeOntapRest;

// Settings that the fake server accepts: its own address, user and CA. password_env is just a name
// here, because each test hands the password to the OntapClient constructor itself. Tests that
// need a failure copy these settings and change one field.
ClusterSettings cluster_of(const FakeOntapRest& ontap) {
    ClusterSettings c;
    c.name = "c1";
    c.address = ontap.address();
    c.user = FakeOntapRest::kUser;
    c.password_env = "QV_TEST_ONTAP_PASSWORD";
    c.ca_file = FakeOntapRest::ca_file();
    c.timeout_seconds = 2;
    return c;
}

TEST(OntapClient, TrustsOnlyTheConfiguredCaUnlessVerificationIsOff) {
    FakeOntapRest ontap;
    ClusterSettings c = cluster_of(ontap);
    EXPECT_EQ(OntapClient(c, FakeOntapRest::password()).get("/api/cluster")["version"]["full"], "NetApp Release 9.14.1");

    // Address, user and password stay the same, so the CA file is the one thing that can make this
    // request fail.
    c.ca_file = FakeOntapRest::other_ca_file();
    try {
        OntapClient(c, FakeOntapRest::password()).get("/api/cluster");
        FAIL() << "a certificate of another CA was accepted";
    } catch (const OntapError& e) {
        // Status 0 stands for no HTTP answer at all: the handshake broke before a response could
        // arrive. Such a failure counts as transient, the same as a timeout.
        EXPECT_EQ(e.status(), 0);
        EXPECT_TRUE(e.transient());
    }
    // c still names the other CA, so success here comes from verify_tls being off and not from a
    // matching certificate.
    c.verify_tls = false;
    EXPECT_NO_THROW(OntapClient(c, FakeOntapRest::password()).get("/api/cluster"));
}

TEST(OntapClient, ErrorsCarryStatusAndOntapMessageButNeverThePassword) {
    FakeOntapRest ontap;
    const ClusterSettings c = cluster_of(ontap);
    // A wrong password is refused; the text names neither it nor the right one.
    const std::string wrong = "wr0ng-" + FakeOntapRest::password();
    try {
        OntapClient(c, wrong).get("/api/cluster");
        FAIL();
    } catch (const OntapError& e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_FALSE(e.transient());
        EXPECT_NE(std::string(e.what()).find("Authentication failed"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find(wrong), std::string::npos);
    }

    struct Case {
        int status;
        bool transient;
    };
    // The border of transient runs through the 4xx range: 429 asks the caller to come back later,
    // while 404 and 409 would give the same answer again.
    for (const Case& k : {Case{404, false}, Case{409, false}, Case{429, true}, Case{500, true}, Case{503, true}}) {
        ontap.fail("GET", "/api/cluster", k.status);
        try {
            OntapClient(c, FakeOntapRest::password()).get("/api/cluster");
            ADD_FAILURE() << k.status << " was taken for success";
        } catch (const OntapError& e) {
            EXPECT_EQ(e.status(), k.status);
            EXPECT_EQ(e.transient(), k.transient) << k.status;
            EXPECT_NE(std::string(e.what()).find("injected fault"), std::string::npos) << e.what();
        }
    }
}

TEST(OntapClient, AServerThatNeverAnswersTimesOutOrIsCancelled) {
    FakeOntapRest ontap;
    ClusterSettings c = cluster_of(ontap);
    c.timeout_seconds = 1;
    ontap.set_never_answers(true);
    const auto started = std::chrono::steady_clock::now();
    try {
        OntapClient(c, FakeOntapRest::password()).get("/api/cluster");
        FAIL();
    } catch (const OntapError& e) {
        EXPECT_EQ(e.status(), 0);
        EXPECT_TRUE(e.transient());
    }
    // The limit is far above the one-second timeout, so a slow machine passes but a client that
    // ignores its timeout does not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

    // The flag is already true when the request starts. With the timeout raised to 60 s, the
    // cancellation is what can end the call early.
    std::atomic<bool> cancel{true};
    c.timeout_seconds = 60;
    EXPECT_THROW(OntapClient(c, FakeOntapRest::password(), &cancel).get("/api/cluster"), OntapError);
}

TEST(OntapClient, EscapesQueryValues) {
    EXPECT_EQ(OntapClient::escape("CORP\\eve smith"), "CORP%5Ceve%20smith");
    // Left bare, `&` and `=` would start a new query parameter, so one value would be read as
    // several.
    EXPECT_EQ(OntapClient::escape("a&b=c/d"), "a%26b%3Dc%2Fd");
}

}  // namespace
