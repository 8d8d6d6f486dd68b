// A Grafana health answer on any body, as the core's health check reads it: the body as JSON (or
// not), its "status" member or its whole text as the status, that status through the log into a
// line, and the status with a secret redacted. Never a crash; the line holds no control character.

#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_json_common.h"
#include "quorvelmar/logging.h"

namespace {

class LastLine : public qv::log::Output {
public:
    LastLine() : Output(qv::log::DEBUG) {}
    std::string line;

protected:
    void write(const qv::log::Record& r) override {
        line = qv::log::format_line(r);
        if (r.details) line += *r.details;
    }
};

std::shared_ptr<LastLine>& last_line() {
    static auto out = [] {
        auto o = std::make_shared<LastLine>();
        qv::log::set_outputs({o});
        return o;
    }();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv;
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::string status;
    try {
        Json answer = parse_json(body);
        fuzz::check_parsed(answer);
        if (!answer.is_object()) status = to_json_text(answer);
        else if (const Json* s = json_find(answer, {"status"}); !s) status = "ok";
        else status = s->is_string() ? s->get<std::string>() : to_json_text(*s);
    } catch (const Json::exception&) {
        status = "200";
    }
    (void)to_lower(status);

    auto& out = last_line();
    log::get_logger("CR").log(log::WARNING, "Grafana : " + status, status);
    fuzz::check(out->line.find('\n') == std::string::npos && out->line.find('\r') == std::string::npos,
                "one log line");
    fuzz::check(out->line.size() <= 2 * kMaxLogTextBytes + 64, "bounded log line");

    const std::string secret = "42:s3cret";
    const std::string redacted = redact_secret(status + secret + status, secret);
    fuzz::check(redacted.find(secret) == std::string::npos, "secret redacted");
    return 0;
}
