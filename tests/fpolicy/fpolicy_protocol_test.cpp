// The FPolicy protocol layer against frames and bodies written out here byte by byte, as the
// public description of the protocol gives them.
#include <gtest/gtest.h>

#include <string>

#include "quorvelmar/audit/fpolicy/control_messages.h"
#include "quorvelmar/audit/fpolicy/framing.h"
#include "quorvelmar/audit/fpolicy/handshake.h"
#include "quorvelmar/audit/fpolicy/message.h"
#include "quorvelmar/audit/fpolicy/notification.h"
#include "quorvelmar/audit/fpolicy/notification_record.h"
#include "quorvelmar/json.h"

namespace qv::audit::fpolicy {
namespace {

// '"', four length bytes big-endian, '"', payload.
std::string frame(const std::string& payload) {
    // Builds the prefix without encode_frame, so the reader is tested against bytes that the code
    // under test did not produce. The length counts the payload alone, highest byte first: 300
    // bytes give 00 00 01 2c.
    std::string f = "\"";
    const auto n = static_cast<unsigned long>(payload.size());
    f += static_cast<char>((n >> 24) & 0xff);
    f += static_cast<char>((n >> 16) & 0xff);
    f += static_cast<char>((n >> 8) & 0xff);
    f += static_cast<char>(n & 0xff);
    f += "\"";
    return f + payload;
}

std::string header(const std::string& type, std::size_t length) {
    return "<?xml version=\"1.0\"?><Header><NotfType>" + type + "</NotfType><ContentLen>" + std::to_string(length) +
           "</ContentLen><DataFormat>XML</DataFormat></Header>";
}

// ContentLen is the size of the body only; the two line feeds before it and the NUL after it do
// not count. The NUL is built with a length because a literal holding just a NUL would append
// nothing.
std::string payload(const std::string& type, const std::string& body) {
    return header(type, body.size()) + "\n\n" + body + std::string(1, '\0');
}

const std::string kHandshake =
    "<?xml version=\"1.0\"?><Handshake><VsUUID>5f1c-aa</VsUUID><PolicyName>qv</PolicyName><SessionId>sess-7</SessionId>"
    "<ProtVersion><Vers>1.0</Vers><Vers>1.1</Vers><Vers>1.2</Vers><Vers>2.0</Vers></ProtVersion></Handshake>";

// Gives the old path in two spellings, the long name and the 8.3 name, and the target in an
// element of its own. The time is passed as text, so a test can set how far the event lies from
// its arrival.
std::string smb_rename(const std::string& req_id, const std::string& generation_time) {
    return "<?xml version=\"1.0\"?><FscreenReq><ReqId>" + req_id +
           "</ReqId><ReqType>SMB_REN</ReqType><NotfInfo><SmbRenReq><CommonInfo><ProtCommonInfo>"
           "<ClientIp>10.1.2.3</ClientIp><GenerationTime>" + generation_time +
           "</GenerationTime><UsrIdType>WIN_ONLY</UsrIdType>"
           "<UsrContext><WinSid>S-1-5-21-1-2-3-1104</WinSid></UsrContext><FileOwner>S-1-5-32-544</FileOwner>"
           "<AccessPath><Path><PathNameType>WIN_NAME</PathNameType><PathName>\\docs\\q3.xlsx</PathName></Path>"
           "<Path><PathNameType>WIN_8_3_NAME</PathNameType><PathName>\\DOCS\\Q3~1.XLS</PathName></Path></AccessPath>"
           "<VolMsid>2157483712</VolMsid><FileSize>40960</FileSize><NumHardLnk>1</NumHardLnk>"
           "<IsOfflineAttr>0</IsOfflineAttr><FileType>FILE</FileType><IsSparse>0</IsSparse><IsDense>0</IsDense>"
           "</ProtCommonInfo></CommonInfo><DisplayPath>\\\\svm1\\share\\docs\\q3.xlsx</DisplayPath><ProtVer>3.1</ProtVer>"
           "<TargetAccessPath><Path><PathNameType>WIN_NAME</PathNameType><PathName>\\docs\\q3.xlsx.locked</PathName></Path>"
           "</TargetAccessPath></SmbRenReq></NotfInfo></FscreenReq>";
}

const std::string kNfsWrite =
    "<?xml version=\"1.0\"?><FscreenReq><ReqId>99</ReqId><ReqType>NFS_WR</ReqType><NotfInfo><NfsWrReq><CommonInfo>"
    "<ProtCommonInfo><ClientIp>fd00::12</ClientIp><UsrIdType>UNIX_ONLY</UsrIdType><UsrContext><UnixUid>1001</UnixUid>"
    "</UsrContext><AccessPath><Path><PathNameType>UNIX_NAME</PathNameType><PathName>/home/ann/a.txt</PathName></Path>"
    "</AccessPath><VolMsid>7</VolMsid><FileSize>12</FileSize><FileType>FILE</FileType></ProtCommonInfo></CommonInfo>"
    "<UserGids>100</UserGids><WrOffset>0</WrOffset><WrLength>12</WrLength></NfsWrReq></NotfInfo></FscreenReq>";

TEST(FrameReader, SplitAtEveryByteBoundaryGivesTheSamePayloads) {
    const std::string first = payload("NEGO_REQ", kHandshake);
    const std::string second = header("KEEP_ALIVE", 0) + std::string(1, '\0');
    const std::string stream = frame(first) + frame(second);
    // Both ends are included, so one of the two parts is empty at cut 0 and at the full size. A
    // new reader for each cut keeps leftovers of one from helping the next.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        FrameReader reader;
        std::vector<std::string> got;
        for (const std::string& part : {stream.substr(0, cut), stream.substr(cut)}) {
            // The reader is drained after each append, since one append can complete both frames,
            // one or none.
            reader.append(part);
            while (auto p = reader.next()) got.push_back(*p);
        }
        ASSERT_EQ(got.size(), 2u) << "cut at " << cut;
        EXPECT_EQ(got[0], first);
        EXPECT_EQ(got[1], second);
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(FrameReader, BadPrefixesFailAsSoonAsTheSixBytesAreIn) {
    struct Case {
        const char* what;
        std::string prefix;
    };
    // The third case is 0x00100001 = 1,048,577, one more than the default bound of 1 MiB.
    const Case cases[] = {
        {"length 0", std::string("\"\0\0\0\0\"", 6)},
        {"4 GiB", std::string("\"\xff\xff\xff\xff\"", 6)},
        {"one byte above the bound", std::string("\"\x00\x10\x00\x01\"", 6)},
        {"no opening quote", std::string("X\0\0\0\x05\"", 6)},
        {"no closing quote", std::string("\"\0\0\0\x05X", 6)},
    };
    for (const Case& c : cases) {
        FrameReader reader;
        // Five bytes only mean wait, even when the first is already wrong. The sixth settles it
        // before a single payload byte has come, so a false length does not make the reader wait
        // for the bytes it announces.
        reader.append(c.prefix.substr(0, 5));
        EXPECT_FALSE(reader.next().has_value()) << c.what;
        reader.append(c.prefix.substr(5));
        EXPECT_THROW(reader.next(), FrameError) << c.what;
    }
    // The bound is inclusive: with a limit of 100, 0x65 = 101 is refused on the prefix alone,
    // while 0x64 = 100 passes and gives the payload whole.
    FrameReader small(100);
    small.append(std::string("\"\0\0\0\x65\"", 6));  // 101
    EXPECT_THROW(small.next(), FrameError);
    FrameReader exact(100);
    exact.append(std::string("\"\0\0\0\x64\"", 6) + std::string(100, 'x'));
    EXPECT_EQ(exact.next()->size(), 100u);
}

TEST(FrameReader, EncodedFrameIsTheDocumentedLayout) {
    EXPECT_EQ(encode_frame("abc"), std::string("\"\0\0\0\x03\"abc", 9));
}

TEST(Message, ReadsHeaderAndBodyLeniently) {
    // parse_message cuts the body out by ContentLen and does not check its XML, which is why a
    // body with a stray x after its element passes below.
    const Message m = parse_message(payload("NEGO_REQ", kHandshake));
    EXPECT_EQ(m.type, "NEGO_REQ");
    EXPECT_EQ(m.body, kHandshake);
    // Without the trailing NUL, with CRLF blank line, and trailing NULs beyond one.
    EXPECT_EQ(parse_message(header("SCREEN_REQ", 5) + "\n\n<a/>x").body, "<a/>x");
    EXPECT_EQ(parse_message(header("SCREEN_REQ", 4) + "\r\n\r\n<a/>" + std::string(3, '\0')).body, "<a/>");
    // KEEP_ALIVE: the header and one NUL, with ContentLen 0 or none.
    EXPECT_EQ(parse_message(header("KEEP_ALIVE", 0) + std::string(1, '\0')).type, "KEEP_ALIVE");
    // A missing ContentLen is accepted here, where only a NUL follows the header; with a body the
    // same omission is an error in the next test.
    const Message bare =
        parse_message("<?xml version=\"1.0\"?><Header><NotfType>KEEP_ALIVE</NotfType></Header>" + std::string(1, '\0'));
    EXPECT_EQ(bare.type, "KEEP_ALIVE");
    EXPECT_TRUE(bare.body.empty());
}

TEST(Message, MalformedHeadersAreRefused) {
    // The third entry claims 500 bytes where 4 follow. The last one closes a Header that was not
    // opened, so finding the end tag is not enough: the element itself has to be there.
    const char* cases[] = {
        "no header at all",
        "<?xml version=\"1.0\"?><Header><NotfType>SCREEN_REQ</NotfType></Header>\n\n<FscreenReq/>",  // body, no ContentLen
        "<?xml version=\"1.0\"?><Header><NotfType>SCREEN_REQ</NotfType><ContentLen>500</ContentLen></Header>\n\n<a/>",
        "<?xml version=\"1.0\"?><Header><NotfType>SCREEN_REQ</NotfType><ContentLen>-1</ContentLen></Header>",
        "<?xml version=\"1.0\"?><Header><NotfType>SCREEN_REQ</NotfType><ContentLen>ten</ContentLen></Header>",
        "<?xml version=\"1.0\"?><Header><ContentLen>0</ContentLen></Header>",
        "<?xml version=\"1.0\"?><Header><NotfType>X</NotfType><ContentLen>0</Header>",
        "<?xml version=\"1.0\"?><Other><NotfType>X</NotfType></Other></Header>",
    };
    for (const char* c : cases) EXPECT_THROW(parse_message(c), MessageError) << c;
}

TEST(Message, BuiltPayloadIsHeaderBlankLineBodyAndNul) {
    // ContentLen 4 is the body alone. When the body is empty, as in the check after this one, the
    // blank line is left out too.
    EXPECT_EQ(build_payload("NEGO_RESP", "<x/>"), header("NEGO_RESP", 4) + "\n\n<x/>" + std::string(1, '\0'));
    EXPECT_EQ(build_payload("KEEP_ALIVE", ""), header("KEEP_ALIVE", 0) + std::string(1, '\0'));
}

TEST(Handshake, ReadsTheOfferAndAnswersWithTheHighestSupportedVersion) {
    const Handshake h = parse_handshake(kHandshake);
    EXPECT_EQ(h.vs_uuid, "5f1c-aa");
    EXPECT_EQ(h.policy_name, "qv");
    EXPECT_EQ(h.session_id, "sess-7");
    EXPECT_EQ(h.versions, (std::vector<std::string>{"1.0", "1.1", "1.2", "2.0"}));

    struct Case {
        std::vector<std::string> offered;
        std::optional<std::string> chosen;
    };
    // The order of the offer does not matter: 2.0 gives the same result first or last. Being the
    // highest is not enough either, as 3.0 is passed over for 1.2. Without a common version the
    // result is an empty optional, and the listener's tests expect such a node to be refused.
    const Case cases[] = {
        {{"1.0", "1.1", "1.2", "2.0"}, "2.0"},
        {{"2.0", "1.2"}, "2.0"},
        {{"1.0", "1.1", "1.2"}, "1.2"},
        {{"1.0", "1.1"}, std::nullopt},  // below the least this server speaks
        {{"3.0", "1.2"}, "1.2"},         // unknown versions are not chosen
        {{"x", ""}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(choose_version(c.offered), c.chosen) << c.offered.size();

    // Values from the node are echoed in the answer, so they must be escaped: a less-than sign or
    // ampersand in the policy name would otherwise break its XML.
    Handshake odd = h;
    odd.policy_name = "a<b&c";
    EXPECT_EQ(handshake_response(odd, "1.2"),
              "<?xml version=\"1.0\"?><HandshakeResp><VsUUID>5f1c-aa</VsUUID><PolicyName>a&lt;b&amp;c</PolicyName>"
              "<SessionId>sess-7</SessionId><ProtVersion>1.2</ProtVersion></HandshakeResp>");
    EXPECT_THROW(parse_handshake("<Handshake><VsUUID>u</VsUUID></Handshake>"), MessageError);  // no SessionId
    EXPECT_THROW(parse_handshake("<FscreenReq/>"), MessageError);
}

TEST(SafeXml, HostileBodiesAreRefused) {
    // Well-formed, with each tag closed, so that its depth is what remains to refuse: 40 levels
    // inside FscreenReq and NotfInfo make 42.
    std::string deep = "<FscreenReq><ReqId>1</ReqId><ReqType>SMB_WR</ReqType><NotfInfo>";
    for (int i = 0; i < 40; ++i) deep += "<a>";
    for (int i = 0; i < 40; ++i) deep += "</a>";
    deep += "</NotfInfo></FscreenReq>";
    // Deep enough to threaten the stack of code that calls itself once for each level, so the
    // refusal has to come before any such walk.
    std::string very_deep;
    for (int i = 0; i < 100000; ++i) very_deep += "<a>";
    const std::string cases[] = {
        deep,
        very_deep,
        "not xml at all",
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"x\">]><FscreenReq><ReqId>&e;</ReqId></FscreenReq>",
        "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"http://127.0.0.1:1/x.dtd\"><FscreenReq/>",
        "<FscreenReq><ReqId>1</ReqId>",
    };
    // Different faults must all end in the same MessageError. The text shown on failure is cut to
    // 60 characters, as one case is 300,000 long.
    for (const std::string& c : cases) EXPECT_THROW(parse_notification(c), MessageError) << c.substr(0, 60);
}

TEST(Notification, SmbRenameBecomesARenameRecord) {
    const Instant arrival{1'717'000'000'000'000};  // 2024-05-29
    const Notification n = parse_notification(smb_rename("41", std::to_string(arrival.micros - 5'000'000)));
    EXPECT_EQ(n.protocol, "SMB");
    EXPECT_EQ(n.operation, "REN");
    EXPECT_EQ(n.vol_msid, "2157483712");
    ASSERT_EQ(n.access_path.size(), 2u);

    // The origin holds only a pointer to this string, so it has to outlive the making of the
    // record.
    const std::string volume = "vol_docs";
    const RecordOrigin origin{"svm1", "5f1c-aa", "sess-7", &volume};
    // The time is judged here, against the arrival, and not in notification_record, which takes
    // the one it is handed.
    const auto t = plausible_generation_time(*n.generation_time, arrival);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->micros, arrival.micros - 5'000'000);
    const AuditEventRecord r = notification_record(n, origin, *t);
    // The fields are compared by position as well as by name: the same number, in the order of
    // kEventFields.
    ASSERT_EQ(r.size(), kEventFields.size());
    for (std::size_t i = 0; i < kEventFields.size(); ++i) EXPECT_EQ((r.begin() + static_cast<long>(i))->first, kEventFields[i]);
    EXPECT_EQ(r.get("unique_id"), Value("fpolicy_5f1c-aa_sess-7_41"));
    EXPECT_EQ(r.get("time_created"), Value(*t));
    EXPECT_EQ(r.get("source_system"), Value("svm1"));
    EXPECT_EQ(r.get("source_type"), Value("FPOLICY-SMB"));
    EXPECT_EQ(r.get("event_name"), Value("SMB_REN"));
    EXPECT_EQ(r.get("action_type"), Value("file_rename"));
    // Backslashes become slashes and the volume name goes in front: \docs\q3.xlsx turns into
    // (vol_docs);/docs/q3.xlsx. The long name is used, not the 8.3 one.
    EXPECT_EQ(r.get("old_path"), Value("(vol_docs);/docs/q3.xlsx"));
    EXPECT_EQ(r.get("new_path"), Value("(vol_docs);/docs/q3.xlsx.locked"));
    // The object of a rename is its new path, so the extension below is locked and not xlsx.
    EXPECT_EQ(r.get("object_name"), Value("(vol_docs);/docs/q3.xlsx.locked"));
    EXPECT_EQ(r.get("file_path"), Value("/docs/q3.xlsx.locked"));
    EXPECT_EQ(r.get("file_extension"), Value("locked"));
    EXPECT_EQ(r.get("user_sid"), Value("S-1-5-21-1-2-3-1104"));
    EXPECT_EQ(r.get("user_ip"), Value("10.1.2.3"));
    EXPECT_EQ(r.get("file_size"), Value(40960LL));
    EXPECT_TRUE(r.get("unix_uid").is_null());
    const Json raw = parse_json(r.get("raw_event_data").as_text());
    EXPECT_EQ(raw["req_id"], "41");
    EXPECT_EQ(raw["notification"]["SmbRenReq"]["ProtVer"], "3.1");
    // The raw copy keeps what the fields drop: the repeated Path becomes an array, and its second
    // entry is the 8.3 name with its backslashes.
    EXPECT_EQ(raw["notification"]["SmbRenReq"]["CommonInfo"]["ProtCommonInfo"]["AccessPath"]["Path"][1]["PathName"],
              "\\DOCS\\Q3~1.XLS");
}

TEST(Notification, NfsWriteIsAWriteOfItsUnixUser) {
    const Notification n = parse_notification(kNfsWrite);
    const RecordOrigin origin{"svm1", "u", "s", nullptr};
    // The message carries no time, so the caller has to supply one; the value 1 shows that the
    // record does not test it for plausibility.
    const AuditEventRecord r = notification_record(n, origin, Instant{1});
    EXPECT_EQ(r.get("source_type"), Value("FPOLICY-NFS"));
    EXPECT_EQ(r.get("action_type"), Value("file_access"));
    EXPECT_EQ(r.get("access_mask"), Value("0x2"));
    EXPECT_EQ(r.get("object_name"), Value("/home/ann/a.txt"));  // volume unknown: the path alone
    EXPECT_EQ(r.get("file_path"), Value("/home/ann/a.txt"));
    EXPECT_EQ(r.get("unix_uid"), Value(1001));
    EXPECT_EQ(r.get("user_ip"), Value("fd00::12"));
    EXPECT_FALSE(n.generation_time.has_value());
}

TEST(Notification, OperationsMapToTheRulesActions) {
    struct Case {
        const char* req_type;
        const char* extra;
        const char* action;
        const char* mask;
    };
    // SMB_CLOSE depends on what was written: WrBytes 10 makes it a write access with mask 0x2,
    // WrBytes 0 a plain close. Directory operations share the action of their file forms.
    // SMB_CREAT and NFS_SET_ATTR become file_ plus the operation in lower case.
    const Case cases[] = {
        {"SMB_DEL", "", "file_delete", nullptr},   {"NFS_DEL_DIR", "", "file_delete", nullptr},
        {"NFS_REN_DIR", "", "file_rename", nullptr}, {"SMB_RD", "", "file_access", "0x1"},
        {"SMB_CLOSE", "<WrBytes>10</WrBytes>", "file_access", "0x2"},
        {"SMB_CLOSE", "<WrBytes>0</WrBytes>", "file_close", nullptr},
        {"SMB_CREAT", "", "file_creat", nullptr},  {"NFS_SET_ATTR", "", "file_set_attr", nullptr},
    };
    for (const Case& c : cases) {
        // The element under NotfInfo is just called Op, so parsing must not depend on its name.
        // WrBytes comes in through extra, beside CommonInfo and not inside it.
        const std::string body = std::string("<FscreenReq><ReqId>1</ReqId><ReqType>") + c.req_type +
                                 "</ReqType><NotfInfo><Op><CommonInfo><ProtCommonInfo><AccessPath><Path><PathNameType>"
                                 "UNIX_NAME</PathNameType><PathName>/a/b</PathName></Path></AccessPath></ProtCommonInfo>"
                                 "</CommonInfo>" + c.extra + "</Op></NotfInfo></FscreenReq>";
        const AuditEventRecord r = notification_record(parse_notification(body), RecordOrigin{"s", "u", "1"}, Instant{1});
        EXPECT_EQ(r.get("action_type"), Value(c.action)) << c.req_type << c.extra;
        EXPECT_EQ(r.get("access_mask"), c.mask ? Value(c.mask) : Value()) << c.req_type << c.extra;
    }
}

TEST(Notification, GenerationTimeIsUsedOnlyWhenPlausible) {
    const Instant arrival{1'717'000'000'000'000};
    const std::int64_t s = arrival.micros / 1'000'000;
    EXPECT_EQ(plausible_generation_time(std::to_string(arrival.micros - 1), arrival)->micros, arrival.micros - 1);
    // No unit comes with the number; its size has to tell. Microseconds times 1000 gives 1.717e18,
    // which still fits 64 bits and lies near the arrival only when read as nanoseconds.
    EXPECT_EQ(plausible_generation_time(std::to_string(arrival.micros * 1000), arrival)->micros, arrival.micros);  // ns
    EXPECT_EQ(plausible_generation_time(std::to_string(s), arrival)->micros, s * 1'000'000);                      // s
    EXPECT_EQ(plausible_generation_time("2024-05-29T16:26:40Z", arrival)->micros, arrival.micros);
    // 25 hours before the arrival is too old. The LL keeps the product of 90,000,000,000 from
    // overflowing an int.
    EXPECT_FALSE(plausible_generation_time(std::to_string(arrival.micros - 25LL * 3600 * 1'000'000), arrival));
    EXPECT_FALSE(plausible_generation_time("0", arrival));
    EXPECT_FALSE(plausible_generation_time("soon", arrival));
    // The largest 64-bit value is a number but no usable time: even read as nanoseconds it lies in
    // the year 2262.
    EXPECT_FALSE(plausible_generation_time("9223372036854775807", arrival));
}

TEST(FirstArrivals, RemembersTheFirstTimeOfAKeyWithinItsCapacity) {
    FirstArrivals times(2);
    EXPECT_EQ(times.time_for("a", Instant{10}).micros, 10);
    // A second call with the same key returns the stored 10 and ignores 20, so a notification that
    // comes again gets the same time as before.
    EXPECT_EQ(times.time_for("a", Instant{20}).micros, 10);
    times.time_for("b", Instant{30});
    times.time_for("c", Instant{40});  // "a" leaves
    // With room for two, the new key pushed out the oldest, and b still has its 30. Asking for a
    // again stores it anew with 60, so a time is remembered only as long as its key stays.
    EXPECT_EQ(times.time_for("b", Instant{50}).micros, 30);
    EXPECT_EQ(times.time_for("a", Instant{60}).micros, 60);
    EXPECT_EQ(times.size(), 2u);
}

TEST(ControlMessages, AlertVolumeOutageAndBackPressure) {
    const Alert a = parse_alert("<?xml version=\"1.0\"?><Alert><SessionId>s1</SessionId><Severity>2</Severity>"
                                "<AlertMsg>disk full</AlertMsg></Alert>");
    EXPECT_EQ(a.message, "disk full");
    EXPECT_EQ(a.severity, "2");
    const VolumeNotice v = parse_volume_notice("<VolNotf><VolMsid>7</VolMsid><Action>UNMOUNT</Action><IsActive>0</IsActive></VolNotf>");
    EXPECT_EQ(v.vol_msid, "7");
    EXPECT_EQ(v.action, "UNMOUNT");
    EXPECT_EQ(parse_outage("<Outage><FilePath>/p</FilePath><Status>1</Status></Outage>")["FilePath"], "/p");
    EXPECT_THROW(parse_alert("<VolNotf/>"), MessageError);
    // The session id is escaped here too. Apply is 1 to pause the node and 0 to let it send again.
    EXPECT_EQ(back_pressure_body("s&1", true),
              "<?xml version=\"1.0\"?><BackPressure><SessionId>s&amp;1</SessionId><Apply>1</Apply></BackPressure>");
    EXPECT_EQ(back_pressure_body("s", false),
              "<?xml version=\"1.0\"?><BackPressure><SessionId>s</SessionId><Apply>0</Apply></BackPressure>");
}

}  // namespace
}  // namespace qv::audit::fpolicy
