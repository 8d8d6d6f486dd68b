#include "quorvelmar/outputs/email.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/outputs/finding_text.h"
#include "quorvelmar/text.h"

namespace qv::outputs {

namespace {

const log::Logger& logger() { return log::get_logger("AL"); }

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Upload {
    std::string_view data;
    std::size_t sent = 0;
};

size_t read_payload(char* buffer, size_t size, size_t count, void* user) {
    auto* u = static_cast<Upload*>(user);
    const size_t n = std::min(size * count, u->data.size() - u->sent);
    std::copy_n(u->data.data() + u->sent, n, buffer);
    u->sent += n;
    return n;
}

int cancel_check(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return flag && static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// A header value: an RFC 2047 encoded word when it is not plain ASCII.
std::string header_text(std::string_view text) {
    const std::string clean = escape_controls(text);
    if (std::all_of(clean.begin(), clean.end(), [](char c) { return c >= 32 && c < 127; })) return clean;
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (std::size_t i = 0; i < clean.size(); i += 3) {
        std::uint32_t n = static_cast<unsigned char>(clean[i]) << 16;
        if (i + 1 < clean.size()) n |= static_cast<unsigned char>(clean[i + 1]) << 8;
        if (i + 2 < clean.size()) n |= static_cast<unsigned char>(clean[i + 2]);
        b64 += kAlphabet[(n >> 18) & 63];
        b64 += kAlphabet[(n >> 12) & 63];
        b64 += i + 1 < clean.size() ? kAlphabet[(n >> 6) & 63] : '=';
        b64 += i + 2 < clean.size() ? kAlphabet[n & 63] : '=';
    }
    return "=?UTF-8?B?" + b64 + "?=";
}

std::string rfc5322_date() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    return buffer;
}

void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

EmailOutput::EmailOutput(EmailSettings settings) : settings_(std::move(settings)) {}

std::chrono::milliseconds EmailOutput::batch_window() const {
    return std::chrono::milliseconds(std::llround(settings_.batch_seconds * 1000));
}

std::string EmailOutput::render(const std::vector<Finding>& batch) const {
    static std::atomic<unsigned> sequence{0};
    std::string to;
    for (const std::string& a : settings_.to) to += (to.empty() ? "" : ", ") + a;
    const std::string domain = settings_.from.substr(settings_.from.find('@') + 1);
    std::string m;
    m += "Date: " + rfc5322_date() + "\r\n";
    m += "From: " + settings_.from + "\r\n";
    m += "To: " + to + "\r\n";
    m += "Subject: " + header_text(findings_subject(batch)) + "\r\n";
    m += fmt::format("Message-ID: <quorvelmar.{}.{}.{}@{}>\r\n", now_utc().micros, ::getpid(), ++sequence, domain);
    m += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const Finding& f = batch[i];
        if (i) m += "\r\n";
        m += finding_title(f) + "\r\n";
        for (const FactLine& line : finding_facts(f, 20)) m += line.label + ": " + escape_controls(line.value) + "\r\n";
    }
    return m;
}

SendResult EmailOutput::send(const std::vector<Finding>& batch, const SendContext& context) {
    init_curl();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return SendResult::fail(SendResult::transient, "libcurl could not create a request");
    CURL* h = easy.get();
    const std::string message = render(batch);
    Upload upload{message};
    char detail[CURL_ERROR_SIZE] = {0};
    const std::string from = "<" + settings_.from + ">";
    std::unique_ptr<curl_slist, ListDeleter> rcpt;
    for (const std::string& a : settings_.to) {
        curl_slist* next = curl_slist_append(rcpt.get(), ("<" + a + ">").c_str());
        if (!next) return SendResult::fail(SendResult::transient, "out of memory");
        (void)rcpt.release();
        rcpt.reset(next);
    }
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_URL, settings_.smtp_url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file.c_str());
    if (starts_with(settings_.smtp_url, "smtp://") && settings_.starttls)
        curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (!settings_.username.empty()) {
        curl_easy_setopt(h, CURLOPT_USERNAME, settings_.username.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, settings_.password.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_payload);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    const long millis = static_cast<long>(std::max<long long>(1, context.timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis);
    if (context.cancel) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, cancel_check);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, context.cancel);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    const CURLcode code = curl_easy_perform(h);
    if (code == CURLE_OK) return SendResult::ok();
    long answer = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer);
    std::string error = curl_easy_strerror(code);
    if (detail[0]) error += std::string(": ") + detail;
    if (answer) error += fmt::format(" (SMTP {})", answer);
    error = redact_secret(std::move(error), settings_.password);
    // A refusal is logged once, as an ERROR, by the queue that drops it. An attempt that will be
    // retried is a warning, unless the server's certificate failed verification: that does not
    // heal by itself.
    if (answer >= 500 && answer < 600 && code != CURLE_LOGIN_DENIED) return SendResult::fail(SendResult::rejected, error);
    if (code == CURLE_PEER_FAILED_VERIFICATION) logger().error("❌ E-mail not sent: {}", error);
    else logger().warning("⚠️ E-mail not sent: {}", error);
    if (code == CURLE_OPERATION_TIMEDOUT && upload.sent == message.size()) return SendResult::fail(SendResult::unknown, error);
    return SendResult::fail(SendResult::transient, error);
}

}  // namespace qv::outputs
