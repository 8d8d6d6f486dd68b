// TelegramOutput: the message built from a finding (outside text that cannot break the Markdown or
// the Bot API's limit), the outcome of each kind of answer, and the Bot APIs that used to stick
// the queue — a 200 that comes after the time-out, an answer body over 32 MiB — through the real
// DeliveryQueue and libcurl against a fake Bot API on 127.0.0.1.

#include "quorvelmar/outputs/telegram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quorvelmar/json.h"
#include "quorvelmar/outputs/delivery_queue.h"
#include "quorvelmar/text.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using qv::Finding;
using qv::Json;
using qv::outputs::DeliveryQueue;
using qv::outputs::DeliveryTiming;
using qv::outputs::SendContext;
using qv::outputs::SendResult;
using qv::outputs::TelegramOutput;
using qv::outputs::TelegramSettings;
using qv::test::FakeHttpServer;
using qv::test::FakeResponse;

// SECRET-TOKEN is the part that the tests search for in errors and log lines. Its hyphen matters
// too: percent-encoded it reads %2D, and the no-peer test looks for that form as well.
constexpr const char* kToken = "4242:SECRET-TOKEN";
// The fake server answers and records by this exact path, so it has to change together with
// kToken. With a mismatch, requests_to(kBotPath) would find no request.
constexpr const char* kBotPath = "/bot4242:SECRET-TOKEN/sendMessage";

// The base URL comes from the running fake server, so these settings are of use only as long as
// that server lives.
TelegramSettings settings_for(const FakeHttpServer& bot) {
    TelegramSettings s;
    s.enabled = true;
    s.bot_token = kToken;
    s.chat_id = "42";
    s.api_base_url = bot.url();
    return s;
}

// The reason also serves as the key, so findings with different reasons differ in their keys too.
// Tests later find a posted alert by this reason text.
Finding finding(const std::string& reason) {
    Finding f;
    f.rule = "catalogue_match";
    f.severity = qv::Severity::high;
    f.type = "ransomware";
    f.reason = reason;
    f.source = "svm1";
    f.key = reason;
    return f;
}

// The Bot API's limit is checked in UTF-16 code units, not bytes or characters. A code point from
// 0x10000 up needs a surrogate pair and counts two: "a😀" gives 1 + 2 = 3. The loop ends because
// decode_utf8 moves pos on.
std::size_t utf16_units(const std::string& text) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < text.size();) units += qv::decode_utf8(text, pos) >= 0x10000 ? 2 : 1;
    return units;
}

// Counts matches that do not overlap, as each search resumes behind the last match. The searched
// text must not be empty: the position would then stay where it is and the loop would not end.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Every value sits in one code span: the message's backticks pair up, two per fact line.
void expect_code_spans_intact(const std::string& text) {
    const std::size_t lines = count(text, ": `");
    // Without a fact line the comparison below would hold as 0 == 0 and prove nothing.
    EXPECT_GT(lines, 0u);
    EXPECT_EQ(count(text, "`"), 2 * lines) << text;
    // The cast is needed where char is signed: the bytes of an emoji or an umlaut would be
    // negative there and count as control characters.
    for (char c : text) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << text;
    EXPECT_TRUE(qv::is_valid_utf8(text)) << text;
}

TEST(TelegramMessage, OutsideTextCannotEndItsCodeSpanOrAddLines) {
    // The reason carries what could end a code span or start a new line: a backtick, a newline and
    // two control bytes. The Markdown signs * _ [ ] are there to show that they pass unchanged.
    Finding f = finding("Catalogue pattern *.locky: /share/a`b*_[x]\n\x01\x7f.locky");
    f.actor = "CORP\\eve`";
    f.svm = "svm`1";
    // The third path needs its length, because a plain literal would end at the NUL: 10 bytes
    // before it, the NUL itself and 6 after it make 17. The second path is not valid UTF-8, yet
    // the message has to be.
    f.files = {"/share/```.locky", "/share/bad\xff\xfe.locky", std::string("/share/nul\0.locky", 17)};
    f.client_ip = "10.0.0.5";
    const std::string text = TelegramOutput::render(f);
    expect_code_spans_intact(text);
    EXPECT_NE(text.find("/share/a\u02CBb*_[x]\\n"), std::string::npos) << text;
    EXPECT_NE(text.find("👤 Actor: `CORP\\eve\u02CB`"), std::string::npos) << text;
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the heading.
    EXPECT_EQ(text.rfind("🛡️ *RANSOMWARE — HIGH*\n", 0), 0u) << text;
}

TEST(TelegramMessage, LongFactsAreCutInTheMiddleToTheBotApiLimit) {
    struct Case {
        const char* name;
        std::string reason;
        std::string file;
    };
    const std::string tail = "/the_end.locky";
    // In the first case the reason and the path are each over the limit alone, so both must be
    // cut. In the second the path is short enough and the reason is the long one.
    for (const Case& c : {Case{"ASCII", std::string(9'000, 'r'), "/share/" + std::string(6'000, 'd') + tail},
                          Case{"astral (two units each)", std::string(), "/share/" + std::string(400, 'd') + tail}}) {
        SCOPED_TRACE(c.name);
        std::string reason = c.reason;
        // An empty reason stands for the emoji case: 3,000 emoji are 6,000 UTF-16 units. A limit
        // counted in characters would let them through whole.
        if (reason.empty())
            for (int i = 0; i < 3'000; ++i) reason += "😀";
        Finding f = finding(reason);
        f.actor = "CORP\\eve";
        f.files = {c.file};
        f.file_count = 1;
        const std::string text = TelegramOutput::render(f);
        EXPECT_LE(utf16_units(text), 4096u);
        EXPECT_GT(utf16_units(text), 3'500u);  // cut to the limit, not far below it
        expect_code_spans_intact(text);
        EXPECT_NE(text.find("👤 Actor: `CORP\\eve`"), std::string::npos);  // short facts stay whole
        // The closing backtick right behind the tail shows that the cut was made before the end of
        // the path.
        EXPECT_NE(text.find(tail + "`"), std::string::npos);               // a path keeps its file name
        EXPECT_NE(text.find("\u2026"), std::string::npos);
    }
}

TEST(TelegramOutput, EachAnswerHasItsOutcome) {
    struct Case {
        const char* name;
        FakeResponse answer;
        SendResult::Kind kind;
        // The wait that the answer itself asks for; empty when it names none.
        std::optional<std::chrono::milliseconds> retry_after;
    };
    // The status decides before the body does: a 200 is a delivery even with HTML in it. The body
    // matters for a 429, where retry_after is in seconds, so 7 becomes 7,000 ms, while 0 counts as
    // no wait given. Silence is unknown rather than transient, since the message may have arrived.
    const std::vector<Case> cases = {
        {"200 with an odd body", FakeResponse::text("<html>proxy says hi</html>"), SendResult::delivered, {}},
        {"204", FakeResponse::text("", 204), SendResult::delivered, {}},
        {"429 with retry_after", FakeResponse::json(R"({"ok":false,"parameters":{"retry_after":7}})", 429),
         SendResult::transient, 7'000ms},
        {"429 without", FakeResponse::text("slow down", 429), SendResult::transient, {}},
        {"429 with retry_after 0", FakeResponse::json(R"({"ok":false,"parameters":{"retry_after":0}})", 429),
         SendResult::transient, {}},
        {"400", FakeResponse::json(R"({"ok":false,"description":"can't parse entities"})", 400), SendResult::rejected, {}},
        {"502", FakeResponse::text("bad gateway", 502), SendResult::transient, {}},
        {"never answers", FakeResponse::never_answers(), SendResult::unknown, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case, so that the count of one request below belongs to this
        // case alone.
        FakeHttpServer bot;
        bot.set_response(kBotPath, c.answer);
        TelegramOutput output(settings_for(bot), qv::make_http_client());
        SendContext context;
        // Long enough for a loaded machine; the silent peer's case waits it out.
        context.timeout = c.kind == SendResult::unknown ? 1'000ms : 10'000ms;
        const SendResult r = output.send({finding("one")}, context);
        EXPECT_EQ(r.kind, c.kind) << r.error;
        EXPECT_EQ(r.retry_after, c.retry_after);
        EXPECT_EQ(r.error.find("SECRET-TOKEN"), std::string::npos) << r.error;
        // One call of send makes one request, whatever the outcome. Trying again is left to the
        // queue.
        ASSERT_EQ(bot.requests_to(kBotPath).size(), 1u);
        const Json body = qv::parse_json(bot.requests_to(kBotPath).front().body);
        EXPECT_EQ(body.at("chat_id"), "42");
        EXPECT_EQ(body.at("parse_mode"), "Markdown");
    }
}

TEST(TelegramOutput, NoPeerAtAllIsTransientAndTheTokenStaysOutOfEveryLine) {
    // Made before the output, so that lines logged while it is set up are searched too.
    qv::test::LogCapture logs;
    int closed_port = 0;
    {
        // The server takes a port and gives it up at the end of the block. Nothing listens there
        // afterwards, so the connection fails at once instead of timing out.
        FakeHttpServer gone;
        closed_port = gone.port();
    }
    TelegramSettings s;
    s.enabled = true;
    s.bot_token = kToken;
    // A number here, where settings_for uses a text: the setting takes both.
    s.chat_id = 42;
    s.api_base_url = "http://127.0.0.1:" + std::to_string(closed_port);
    TelegramOutput output(s, qv::make_http_client());
    const SendResult r = output.send({finding("one")}, SendContext{});
    // No connection means that nothing can have arrived, so a retry cannot post the alert twice.
    // That sets this outcome apart from the unknown one of a silent peer.
    EXPECT_EQ(r.kind, SendResult::transient);
    EXPECT_FALSE(logs.any_contains("SECRET-TOKEN"));
    EXPECT_FALSE(logs.any_contains("SECRET%2DTOKEN"));
}

// The Bot API cases that used to post the first alert 4–6 times and never send the others.
class StuckBotApi : public ::testing::Test {
protected:
    // 15 alerts, "first" in front; the Bot API answers the first as `first`, the others at once.
    void run(FakeResponse first, std::chrono::milliseconds timeout) {
        // The answer is copied into the handler, because the handler stays with the fixture's
        // server after run has returned.
        bot.set_handler(kBotPath, [first](const qv::test::RecordedRequest& r) {
            if (r.body.find("alert first") != std::string::npos) return first;
            return FakeResponse::json(R"({"ok": true, "result": {}})");
        });
        // Short waits between attempts keep the test's time down to the time-outs themselves.
        DeliveryTiming timing;
        timing.request_timeout = timeout;
        timing.first_retry = 100ms;
        timing.max_retry = 200ms;
        DeliveryQueue queue("telegram", std::make_unique<TelegramOutput>(settings_for(bot), qv::make_http_client()),
                            100, timing);
        queue.push(finding("alert first"));
        for (int i = 1; i < 15; ++i) queue.push(finding("alert " + std::to_string(i)));
        // A failed ASSERT leaves only run, not the test that called it. The stats then keep their
        // initial values and the checks there fail as well.
        ASSERT_TRUE(queue.wait_until_idle(120s));
        // Copied out because the queue ends with this function, while the tests read the numbers
        // afterwards.
        stats = queue.stats();
    }
    // The backtick that closes the code span is part of the search. Without it "alert 1" would
    // also match "alert 10" to "alert 14" and count six posts instead of one.
    std::size_t posts_of(const std::string& reason) const {
        std::size_t n = 0;
        for (const auto& r : bot.requests_to(kBotPath))
            if (qv::parse_json(r.body).at("text").get<std::string>().find(reason + "`") != std::string::npos) ++n;
        return n;
    }
    void expect_the_others_delivered_once() const {
        for (int i = 1; i < 15; ++i) EXPECT_EQ(posts_of("alert " + std::to_string(i)), 1u) << i;
    }

    FakeHttpServer bot;
    qv::test::LogCapture logs;
    qv::outputs::QueueStats stats;
};

TEST_F(StuckBotApi, AnswerAfterTheTimeOutIsTriedTwiceMoreThenDroppedWithOneError) {
    FakeResponse late = FakeResponse::json(R"({"ok": true, "result": {}})");
    // Far longer than the 3 s time-out given to run, so each attempt at the first alert ends
    // without an answer although the server has recorded the request.
    late.delay = 10'000ms;
    run(late, 3'000ms);
    // The first attempt and two retries. The alert is then given up, which leaves 14 of the 15
    // delivered.
    EXPECT_EQ(posts_of("alert first"), 3u);
    expect_the_others_delivered_once();
    EXPECT_EQ(stats.delivered, 14u);
    EXPECT_EQ(stats.dropped_by_reason["unknown_outcome"], 1u);
    std::size_t errors = 0;
    // Only records at ERROR or above count, so lines of a lower level about the single attempts do
    // not disturb the check for exactly one error.
    for (const auto& r : logs.records_of("AL"))
        if (r.level >= qv::log::ERROR) {
            ++errors;
            EXPECT_NE(r.message.find("no answer to 3 attempts, alert dropped (it may have arrived)"), std::string::npos);
        }
    EXPECT_EQ(errors, 1u);
}

// The body is 33 MiB of blanks (33 << 20 = 34,603,008 bytes) with the JSON at the very end, so a
// reader that stops at 32 MiB never sees "ok". The 200 alone has to settle the delivery; taken for
// a failure, it would post the same alert again.
TEST_F(StuckBotApi, AnswerBodyOver32MiBIsADeliveryReadOnlyInPart) {
    // The product's 10 s: the fake server compresses the body, which takes a while.
    run(FakeResponse::json(std::string(33u << 20, ' ') + R"({"ok": true})"), 10'000ms);
    EXPECT_EQ(posts_of("alert first"), 1u);
    expect_the_others_delivered_once();
    EXPECT_EQ(stats.delivered, 15u);
    EXPECT_EQ(stats.retried, 0u);
    EXPECT_EQ(stats.dropped, 0u);
}

}  // namespace
