// The FPolicy server of one source against fake nodes on 127.0.0.1: handshake, notifications,
// hostile frames, keep-alive silence, back pressure, several nodes and TLS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "quorvelmar/audit/fpolicy/fpolicy_listener.h"
#include "quorvelmar/clock.h"
#include "support/fake_fpolicy_node.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::audit::fpolicy {
namespace {

using namespace std::chrono_literals;
using test::FakeFpolicyNode;
namespace frames = test::fpolicy_frames;

// Port 0 lets the system pick a free port, so tests must read the real one from listener.port().
// The policy name has to match what the nodes offer, or the handshake is refused. The volumes
// entry supplies the vol1 that one test expects in front of a path.
FpolicySourceSettings settings_for_test() {
    FpolicySourceSettings s;
    s.name = "fp1";
    s.listen = "127.0.0.1:0";
    s.svm = "svm1";
    s.policy_name = "qv";
    s.volumes["1001"] = "vol1";
    return s;
}

// Waits (widely) until the buffer holds `n`.
bool wait_size(const NotificationBuffer& buffer, std::size_t n, std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The size is looked at before the deadline, so a buffer that already holds enough succeeds at
    // once. More than n records also count: a test that needs an exact number has to check it
    // itself.
    while (buffer.size() < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The id ends up as the last part of the record's unique_id, so different notifications of one
// session need different ids. The generation time is the present, because a time too far from the
// arrival is not accepted as the event's time.
std::string ns_frame(std::uint64_t id, const std::string& type, const std::string& path) {
    frames::Operation op;
    op.win_sid = "S-1-5-21-9";
    op.generation_time_us = now_utc().micros;
    return frames::frame(frames::payload("SCREEN_REQ", frames::screen_req(id, type, path, op)));
}

// Members are built in the order they are declared: the buffer takes its capacity from the
// settings member, not from the parameter just moved from, and the listener needs both.
// Destruction runs the other way, so the listener goes before the buffer it fills.
struct Server {
    explicit Server(FpolicySourceSettings s = settings_for_test()) : settings(std::move(s)), buffer(settings.buffer_events),
                                                                     listener(settings, buffer) {
        listener.start();
    }
    FpolicySourceSettings settings;
    NotificationBuffer buffer;
    FpolicyListener listener;
};

TEST(FpolicyListener, HandshakeAnswersTheHighestSupportedVersionAndRefusesOthers) {
    Server server;
    struct Case {
        std::vector<std::string> offered;
        std::string policy;
        const char* chosen;  // nullptr: refused, the connection closed
    };
    // The third offer fails on the version, as 1.1 is below the least one accepted. The fourth
    // offers a good version under a policy name other than the configured qv.
    const Case cases[] = {
        {{"1.0", "1.1", "1.2", "2.0"}, "qv", "2.0"},
        {{"1.0", "1.1", "1.2"}, "qv", "1.2"},
        {{"1.0", "1.1"}, "qv", nullptr},
        {{"1.2"}, "other", nullptr},
    };
    for (const Case& c : cases) {
        FakeFpolicyNode node(server.listener.port());
        const auto resp = node.handshake("vs-1", c.policy, "sess-9", c.offered);
        // A refusal shows twice: handshake returns nothing, and the server ends the connection
        // instead of leaving the node waiting.
        if (!c.chosen) {
            EXPECT_FALSE(resp.has_value());
            EXPECT_TRUE(node.wait_closed());
            continue;
        }
        ASSERT_TRUE(resp.has_value());
        EXPECT_EQ(test::fpolicy_payload_type(*resp), "NEGO_RESP");
        EXPECT_NE(resp->find(std::string("<ProtVersion>") + c.chosen + "</ProtVersion>"), std::string::npos) << *resp;
        EXPECT_NE(resp->find("<SessionId>sess-9</SessionId>"), std::string::npos);
        EXPECT_NE(resp->find("<VsUUID>vs-1</VsUUID>"), std::string::npos);
        EXPECT_NE(resp->find("<PolicyName>qv</PolicyName>"), std::string::npos);
    }
}

TEST(FpolicyListener, NotificationsOfTwoNodesReachTheBufferAsRecords) {
    Server server;
    FakeFpolicyNode a(server.listener.port());
    FakeFpolicyNode b(server.listener.port());
    // Both nodes name the same vs-1 and use the same request ids 0 to 49. Only the sessions sa and
    // sb differ, and that alone must keep their records apart.
    ASSERT_TRUE(a.handshake("vs-1", "qv", "sa", {"1.2"}));
    ASSERT_TRUE(b.handshake("vs-1", "qv", "sb", {"1.2"}));
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(a.send_raw(ns_frame(i, "SMB_WR", "/a/f" + std::to_string(i))));
        ASSERT_TRUE(b.send_raw(ns_frame(i, "NFS_DEL", "/b/f" + std::to_string(i))));
    }
    // Records of two connections can mix in any order, so the test waits for all 50 + 50 and
    // compares their ids as a set.
    ASSERT_TRUE(wait_size(server.buffer, 100));
    std::set<std::string> ids;
    for (auto& n : server.buffer.take(1000)) {
        ids.insert(n.record.get("unique_id").as_text());
        EXPECT_EQ(n.record.get("source_system"), Value("svm1"));
    }
    EXPECT_EQ(ids.size(), 100u);
    EXPECT_TRUE(ids.count("fpolicy_vs-1_sa_49"));
    EXPECT_TRUE(ids.count("fpolicy_vs-1_sb_0"));
}

TEST(FpolicyListener, FramesSentByteByByteAreReadWhole) {
    Server server;
    FakeFpolicyNode node(server.listener.port());
    // The node does not wait for the NEGO_RESP before it goes on, so the server has to keep its
    // place across frame borders as well as within a frame.
    const std::string stream = frames::frame(frames::payload("NEGO_REQ", frames::handshake("vs-1", "qv", "s1", {"1.2"}))) +
                               ns_frame(7, "SMB_REN", "/d/x.doc") + frames::frame(frames::payload("KEEP_ALIVE", "")) +
                               ns_frame(8, "NFS_WR", "/d/y");
    for (char c : stream) {
        ASSERT_TRUE(node.send_raw(std::string(1, c)));
    }
    ASSERT_TRUE(node.receive().has_value());  // NEGO_RESP
    ASSERT_TRUE(wait_size(server.buffer, 2));
    const auto taken = server.buffer.take(10);
    EXPECT_EQ(taken[0].record.get("action_type"), Value("file_rename"));
    EXPECT_EQ(taken[1].record.get("object_name"), Value("(vol1);/d/y"));
}

TEST(FpolicyListener, HostileFramesCloseOnlyTheirConnectionWithOneWarning) {
    Server server;
    FakeFpolicyNode bystander(server.listener.port());
    ASSERT_TRUE(bystander.handshake("vs-1", "qv", "by", {"1.2"}));
    std::string deep = "<FscreenReq><ReqId>1</ReqId><ReqType>SMB_WR</ReqType><NotfInfo>";
    for (int i = 0; i < 5000; ++i) deep += "<a>";
    const std::string header_no_len =
        "<?xml version=\"1.0\"?><Header><NotfType>SCREEN_REQ</NotfType><DataFormat>XML</DataFormat></Header>\n\n<FscreenReq/>";
    // Claims 9000 bytes where a body of 13 follows.
    const std::string long_claim = "<?xml version=\"1.0\"?><Header><NotfType>SCREEN_REQ</NotfType><ContentLen>9000"
                                   "</ContentLen></Header>\n\n<FscreenReq/>";
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The binary cases pass their length of 6 explicitly: built from the literal alone, the string
    // would end at the first NUL byte.
    const Case cases[] = {
        {"length 0", std::string("\"\0\0\0\0\"", 6)},
        {"4 GiB", std::string("\"\xff\xff\xff\xff\"", 6)},
        {"header without ContentLen", frames::frame(header_no_len)},
        {"ContentLen beyond the frame", frames::frame(long_claim)},
        {"not XML", frames::frame(frames::payload("SCREEN_REQ", "this is <not xml"))},
        {"deep nesting", frames::frame(frames::payload("SCREEN_REQ", deep))},
        {"no quotes", std::string("garbage that is no frame")},
    };
    for (const Case& c : cases) {
        test::LogCapture logs(log::WARNING);
        FakeFpolicyNode node(server.listener.port());
        ASSERT_TRUE(node.handshake("vs-1", "qv", "h", {"1.2"})) << c.what;
        node.send_raw(c.bytes);
        EXPECT_TRUE(node.wait_closed()) << c.what;
        // Leaves time for a surplus second warning to show up before they are counted.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(logs.records_of("FP").size(), 1u) << c.what;
    }
    // The bystander still works.
    ASSERT_TRUE(bystander.send_raw(ns_frame(1, "SMB_DEL", "/still/here")));
    // The first record must be the bystander's, which also shows that none of the bad frames left
    // a record in the buffer.
    ASSERT_TRUE(wait_size(server.buffer, 1));
    EXPECT_EQ(server.buffer.take(1)[0].record.get("unique_id"), Value("fpolicy_vs-1_by_1"));
}

TEST(FpolicyListener, UnknownAndSynchronousTypesWarnOncePerConnectionAndKeepAlivesKeepItOpen) {
    FpolicySourceSettings s = settings_for_test();
    s.keep_alive_seconds = 0.3;  // silent for 0.9 s: closed
    Server server(s);
    test::LogCapture logs(log::WARNING);
    FakeFpolicyNode node(server.listener.port());
    ASSERT_TRUE(node.handshake("vs-1", "qv", "k", {"1.2"}));
    for (int i = 0; i < 3; ++i) node.send("NOTI_REQ", "<x/>");
    // Messages about answers a synchronous engine owes: one warning each, no answer.
    for (int i = 0; i < 2; ++i) {
        node.send("STATUS_QUERY_REQ", "<?xml version=\"1.0\"?><FscreenQueryStatus><ReqId>4</ReqId></FscreenQueryStatus>");
        node.send("SCREEN_CANCEL", "<?xml version=\"1.0\"?><FscreenCancel><ReqId>4</ReqId></FscreenCancel>");
    }
    // Keep-alives for longer than the silence limit: the connection stays.
    for (int i = 0; i < 12; ++i) {
        // Twelve rounds of 150 ms make 1.8 s, twice the silence limit, while each planned gap
        // stays well under it. If keep-alives did not count as a sign of life, the connection
        // would be closed halfway.
        ASSERT_TRUE(node.send("KEEP_ALIVE", ""));
        std::this_thread::sleep_for(150ms);
    }
    EXPECT_FALSE(node.receive(10ms).has_value());  // keep-alives get no reply
    ASSERT_TRUE(node.send_raw(ns_frame(1, "NFS_WR", "/k")));
    ASSERT_TRUE(wait_size(server.buffer, 1));
    std::size_t unknown = 0;
    for (const auto& m : logs.messages("FP")) unknown += m.find("\"NOTI_REQ\" not understood") != std::string::npos;
    EXPECT_EQ(unknown, 1u);
    for (const char* type : {"STATUS_QUERY_REQ received", "SCREEN_CANCEL received"}) {
        std::size_t warned = 0;
        for (const auto& m : logs.messages("FP")) warned += m.find(type) != std::string::npos;
        EXPECT_EQ(warned, 1u) << type;
    }
    // Then silence: closed.
    EXPECT_TRUE(node.wait_closed(20s));
    // Ties the close to the silence limit, since a connection can be closed for other reasons too.
    EXPECT_TRUE(logs.any_contains("silent for more than"));
}

TEST(FpolicyListener, FullBufferAppliesBackPressureToEveryNodeAndDropsNothing) {
    FpolicySourceSettings s = settings_for_test();
    // Room for 20 of the 60 notifications that follow; the other 40 have to wait rather than be
    // lost.
    s.buffer_events = 20;
    Server server(s);
    FakeFpolicyNode a(server.listener.port());
    FakeFpolicyNode b(server.listener.port());
    ASSERT_TRUE(a.handshake("vs-1", "qv", "pa", {"1.2"}));
    ASSERT_TRUE(b.handshake("vs-1", "qv", "pb", {"1.2"}));
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(a.send_raw(ns_frame(i, "SMB_WR", "/p/" + std::to_string(i))));
    ASSERT_TRUE(wait_size(server.buffer, 20));
    EXPECT_EQ(a.receive(), std::optional<std::string>(frames::payload(
                               "BACK_PRESSURE_APPLY",
                               "<?xml version=\"1.0\"?><BackPressure><SessionId>pa</SessionId><Apply>1</Apply></BackPressure>")));
    // This node has sent no notification, yet it is paused too, as all connections share the
    // buffer.
    ASSERT_TRUE(b.receive().has_value());
    EXPECT_EQ(b.received_types().back(), "BACK_PRESSURE_APPLY");
    EXPECT_EQ(server.buffer.back_pressure_episodes(), 1u);

    std::set<std::string> ids;
    // The round limit ends the loop after 5 s or a little more if a record is missing; the size
    // check below then fails instead of the test hanging.
    for (int round = 0; round < 1000 && ids.size() < 60; ++round) {
        auto taken = server.buffer.take(7);
        for (auto& n : taken) ids.insert(n.record.get("unique_id").as_text());
        // Each take is paired with a release of the same number, after the records have been read.
        // An empty take releases 0.
        server.buffer.release(taken.size());
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(ids.size(), 60u);
    EXPECT_FALSE(server.buffer.back_pressure());
    // Drained for good: each node is told it may send again. On the way it may have been told so
    // and then paused again (or, when its connection refilled the buffer before it looked, not told
    // in between): what counts is the last word.
    for (FakeFpolicyNode* node : {&a, &b}) {
        // Every message, until a BACK_PRESSURE_REM is followed by a quiet second.
        for (;;) {
            // Calling back() needs a non-empty list, which holds since both nodes have received
            // the apply message above. After a BACK_PRESSURE_REM one quiet second is enough; after
            // anything else the loop allows 10 s for the message still due.
            const bool last_removed = node->received_types().back() == "BACK_PRESSURE_REM";
            if (!node->receive(last_removed ? 1s : 10s)) break;
        }
        EXPECT_EQ(node->received_types().back(), "BACK_PRESSURE_REM");
    }
}

TEST(FpolicyListener, ConnectionsBeyondTheLimitAreRefused) {
    FpolicySourceSettings s = settings_for_test();
    s.max_connections = 2;
    Server server(s);
    FakeFpolicyNode a(server.listener.port());
    FakeFpolicyNode b(server.listener.port());
    // Both handshakes are finished before the third node connects, so both places are taken by
    // then.
    ASSERT_TRUE(a.handshake("vs-1", "qv", "1", {"1.2"}));
    ASSERT_TRUE(b.handshake("vs-1", "qv", "2", {"1.2"}));
    FakeFpolicyNode c(server.listener.port());
    EXPECT_TRUE(c.wait_closed());
}

// A CA, a server certificate and a node certificate made with the openssl program.
struct Certificates {
    test::TempDir dir{"qv-fpolicy-tls"};
    std::string path(const char* name) const { return (dir.path() / name).string(); }
    Certificates() {
        const std::string d = dir.path().string();
        // The steps are joined by &&, so the first failure ends the chain and gives its exit
        // status. The CA signs the server and node certificates; stranger.pem is signed with its
        // own key and leads to no CA the server knows. The keys stay unencrypted, so no passphrase
        // is asked for.
        const std::string script =
            "cd " + d + " && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=qv-test-ca && "
            "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 && "
            "openssl req -newkey rsa:2048 -nodes -keyout node.key -out node.csr -subj /CN=ontap-node && "
            "openssl x509 -req -in node.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out node.pem -days 2 && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout stranger.key -out stranger.pem -days 2 -subj /CN=x";
        if (std::system((script + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("openssl failed");
    }
};

TEST(FpolicyListener, TlsWithAndWithoutClientCertificates) {
    const Certificates certs;
    FpolicySourceSettings s = settings_for_test();
    s.tls = FpolicyTlsSettings{certs.path("server.pem"), certs.path("server.key"), ""};
    {
        Server server(s);
        FakeFpolicyNode node(server.listener.port(), FakeFpolicyNode::Tls{});
        ASSERT_TRUE(node.handshake("vs-1", "qv", "t1", {"1.2"}));
        ASSERT_TRUE(node.send_raw(ns_frame(1, "SMB_CREAT", "/t/new.txt")));
        ASSERT_TRUE(wait_size(server.buffer, 1));
    }
    // Server takes its settings by value, so this changes only the next one built from s.
    s.tls->client_ca = certs.path("ca.pem");
    Server server(s);
    FakeFpolicyNode trusted(server.listener.port(), FakeFpolicyNode::Tls{certs.path("node.pem"), certs.path("node.key")});
    ASSERT_TRUE(trusted.handshake("vs-1", "qv", "t2", {"1.2"}));
    // Without a certificate, or with one of another CA: no session.
    for (const FakeFpolicyNode::Tls& tls :
         {FakeFpolicyNode::Tls{}, FakeFpolicyNode::Tls{certs.path("stranger.pem"), certs.path("stranger.key")}}) {
        // A refusal can surface at either of two points. The constructor may throw when the TLS
        // handshake breaks off; under TLS 1.3 the client can finish its side before the server has
        // judged its certificate, and then only the missing NEGO_RESP shows it.
        try {
            FakeFpolicyNode refused(server.listener.port(), tls);
            EXPECT_FALSE(refused.handshake("vs-1", "qv", "t3", {"1.2"}).has_value());
        } catch (const std::runtime_error&) {
            // the TLS handshake itself failed: refused as well
        }
    }
    ASSERT_TRUE(trusted.send_raw(ns_frame(2, "SMB_WR", "/t/a")));
    ASSERT_TRUE(wait_size(server.buffer, 1));
}

TEST(FpolicyListener, ARestartOnItsOwnSocketKeepsThePortAndTheNodesThatConnectMeanwhile) {
    Server server;
    const std::uint16_t port = server.listener.port();
    FakeFpolicyNode before(port);
    ASSERT_TRUE(before.handshake("vs-1", "qv", "r1", {"1.2"}));
    // Ends the sessions but hands the listening socket to the caller instead of closing it, so the
    // port stays bound between the two starts.
    ListenSocket kept = server.listener.stop_keeping_socket();
    EXPECT_FALSE(server.listener.listening());
    EXPECT_TRUE(before.wait_closed());
    // Stopped, yet the port takes the connection: it waits in the backlog for the next start.
    FakeFpolicyNode meanwhile(port);
    server.listener.start(std::move(kept));
    // The configured port is 0, so a newly bound socket could have got any free number; the kept
    // one has to be in use.
    EXPECT_EQ(server.listener.port(), port);
    ASSERT_TRUE(meanwhile.handshake("vs-1", "qv", "r1", {"1.2"}));
    ASSERT_TRUE(meanwhile.send_raw(ns_frame(7, "SMB_WR", "/a/after")));
    ASSERT_TRUE(wait_size(server.buffer, 1));
    // A plain stop closes the port.
    server.listener.stop();
    // The braces matter: with round ones the statement would declare a variable named port instead
    // of connecting to it.
    EXPECT_THROW(FakeFpolicyNode{port}, std::runtime_error);
}

}  // namespace
}  // namespace qv::audit::fpolicy
