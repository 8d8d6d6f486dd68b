/*
 * Sends a batch of findings as one plain-text e-mail over SMTP, using libcurl. render() builds the
 * whole message in memory, headers first and then a quoted-printable body, and send() lets libcurl
 * pull it piece by piece through read_payload() while cancel_check() can stop the transfer. The
 * result is then sorted by the server's reply code, libcurl's own code and how much of the message
 * had been handed over. The helpers for subject and body keep lines within the mail format's
 * limits, whatever the findings contain.
 */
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

// Lets a unique_ptr clean up the handle on each early return of send().
struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A view and a position, not a copy: the message it points to must outlive the transfer.
struct Upload {
    std::string_view data;
    // Also read after the transfer, where send() uses it to tell whether the whole message had
    // gone out.
    std::size_t sent = 0;
};

// Called by libcurl until it returns 0, which marks the end of the message. With 40000 bytes and a
// 16384-byte buffer the calls return 16384, 16384, 7232 and then 0.
size_t read_payload(char* buffer, size_t size, size_t count, void* user) {
    auto* u = static_cast<Upload*>(user);
    const size_t n = std::min(size * count, u->data.size() - u->sent);
    std::copy_n(u->data.data() + u->sent, n, buffer);
    u->sent += n;
    return n;
}

// A non-zero return makes libcurl abort the transfer, which send() then reports as transient. The
// four progress counters are not needed.
int cancel_check(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return flag && static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// Counted after escaping and before base64, which makes the text a third longer.
constexpr std::size_t kMaxSubjectBytes = 200;

// `text` cut to at most `max` bytes at a UTF-8 character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    // Bytes of the form 10xxxxxx continue a character, so the cut moves back to where one starts.
    // For "aé" (61 C3 A9) and a maximum of 2, text[2] is A9, so the end moves to 1 and "a"
    // remains.
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Three bytes become four characters, and "=" fills the places of missing bytes: "M" gives "TQ==".
std::string base64(std::string_view bytes) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to unsigned char keeps bytes above 127 from being sign-extended over the other
        // bits of n.
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

// The Subject value: outside text, so controls made visible and the whole shortened (a header
// line has at most 998 characters); not plain ASCII, it is RFC 2047 encoded words of at most 75
// characters each, on folded lines.
std::string subject_text(std::string_view text) {
    // Escaped before it is measured, since escaping can lengthen the text. A raw line break here
    // would begin a new header line.
    std::string clean = escape_controls(text);
    // The ellipsis takes three bytes in UTF-8, so the text is cut to 197 to stay within 200.
    if (clean.size() > kMaxSubjectBytes) clean = std::string(utf8_prefix(clean, kMaxSubjectBytes - 3)) + "\xE2\x80\xA6";
    if (std::all_of(clean.begin(), clean.end(), [](char c) { return c >= 32 && c < 127; })) return clean;
    std::string out;
    for (std::string_view rest = clean; !rest.empty();) {
        // Cut at a character boundary, because each encoded word has to decode by itself. The 60
        // characters plus 12 of framing make 72, within the limit of 75.
        const std::string_view piece = utf8_prefix(rest, 45);  // 60 characters of base64
        // Words after the first start on a folded line. A reader drops the white space between
        // adjacent encoded words, so the pieces join without a gap.
        out += (out.empty() ? "" : "\r\n ") + ("=?UTF-8?B?" + base64(piece) + "?=");
        rest.remove_prefix(piece.size());
    }
    return out;
}

// The body as quoted-printable (RFC 2045): every line within 76 characters whatever the text's
// length, bytes outside printable ASCII as =XX. `text`'s lines end in CRLF.
std::string quoted_printable(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const std::size_t end = text.find("\r\n");
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
        std::size_t column = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const auto c = static_cast<unsigned char>(line[i]);
            // "=" introduces an escape and so must be escaped itself. A space or tab that ends a
            // line is written as =20 or =09, since mail systems may strip trailing white space.
            const bool plain = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && i + 1 < line.size());
            const std::string token = plain ? std::string(1, static_cast<char>(c)) : fmt::format("={:02X}", c);
            // The limit is 75 because the soft break adds a "=" as the 76th character. A token is
            // kept whole: at column 73, "=C3" would reach 76, so the line is broken first.
            if (column + token.size() > 75) {
                out += "=\r\n";
                column = 0;
            }
            out += token;
            column += token.size();
        }
        // Text without a final CRLF gets one too, so the body ends with a complete line.
        out += "\r\n";
    }
    return out;
}

// The zone is fixed at +0000 because the time is broken down as UTC. gmtime_r fills a local
// buffer, so concurrent senders do not share one.
std::string rfc5322_date() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    return buffer;
}

// The global set-up should run once, before the first handle is created; concurrent callers wait
// here until it is done.
void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

EmailOutput::EmailOutput(EmailSettings settings) : settings_(std::move(settings)) {}

// Fractions of a second survive the conversion: 0.5 becomes 500 ms.
std::chrono::milliseconds EmailOutput::batch_window() const {
    return std::chrono::milliseconds(std::llround(settings_.batch_seconds * 1000));
}

std::string EmailOutput::render(const std::vector<Finding>& batch) const {
    // Shared by all instances in the process; with the time and the process id it keeps
    // Message-IDs apart, even for two mails made in the same microsecond.
    static std::atomic<unsigned> sequence{0};
    // Folded between addresses so a long list of recipients keeps each line short (RFC 5322 2.2.3).
    std::string to = "To: ";
    // Length of the current line only, starting with the four characters of "To: ".
    std::size_t column = to.size();
    for (std::size_t i = 0; i < settings_.to.size(); ++i) {
        const std::string& a = settings_.to[i];
        // The 2 stands for ", ". At column 60 an address of 20 characters would reach 82, so it
        // moves to a new line, where the leading space and the address make 21.
        if (i && column + 2 + a.size() > 78) {
            to += ",\r\n ";
            column = 1;
        } else if (i) {
            to += ", ";
            column += 2;
        }
        to += a;
        column += a.size();
    }
    // parse_email() insists on an "@". Without one, find() gives npos, npos + 1 wraps to 0, and
    // the whole address is used.
    const std::string domain = settings_.from.substr(settings_.from.find('@') + 1);
    std::string m;
    m += "Date: " + rfc5322_date() + "\r\n";
    m += "From: " + settings_.from + "\r\n";
    m += to + "\r\n";
    m += "Subject: " + subject_text(findings_subject(batch)) + "\r\n";
    m += fmt::format("Message-ID: <quorvelmar.{}.{}.{}@{}>\r\n", now_utc().micros, ::getpid(), ++sequence, domain);
    // The empty line at the end separates headers from body, so further headers must be added
    // before it.
    m += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    std::string body;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const Finding& f = batch[i];
        if (i) body += "\r\n";
        body += finding_title(f) + "\r\n";
        // Escaping the value keeps a fact on one line, as CRLF is what separates lines for
        // quoted_printable(). At most 20 file names are listed.
        for (const FactLine& line : finding_facts(f, 20)) body += line.label + ": " + escape_controls(line.value) + "\r\n";
    }
    return m + quoted_printable(body);
}

// Makes one attempt and blocks until it ends. A 5xx reply means rejected, except for a refused
// login, which stays transient like other failures. A time-out after the full message was handed
// over is unknown, as the server may have accepted it.
SendResult EmailOutput::send(const std::vector<Finding>& batch, const SendContext& context) {
    init_curl();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return SendResult::fail(SendResult::transient, "libcurl could not create a request");
    CURL* h = easy.get();
    const std::string message = render(batch);
    // Holds a view of `message`, which must stay unchanged until curl_easy_perform() returns.
    Upload upload{message};
    // Starts out empty, so that a first byte other than zero shows libcurl wrote a detail.
    char detail[CURL_ERROR_SIZE] = {0};
    const std::string from = "<" + settings_.from + ">";
    std::unique_ptr<curl_slist, ListDeleter> rcpt;
    for (const std::string& a : settings_.to) {
        // The address is copied into the list, so the temporary string may go. A null list starts
        // a new one.
        curl_slist* next = curl_slist_append(rcpt.get(), ("<" + a + ">").c_str());
        if (!next) return SendResult::fail(SendResult::transient, "out of memory");
        (void)rcpt.release();
        // Released before the reset because appending normally returns the same head: resetting
        // alone would free the very list that is to be kept.
        rcpt.reset(next);
    }
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_URL, settings_.smtp_url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Keeps libcurl from using signals for its time-outs, which do not suit a process with several
    // threads.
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
    // At least 1, since libcurl takes 0 as "use the default" rather than as no time at all.
    const long millis = static_cast<long>(std::max<long long>(1, context.timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis);
    // The wait for the server's answer after the message is bounded by this alone (two minutes by
    // default), not by the time-out above: a server that never answers would hold the queue.
#if LIBCURL_VERSION_NUM >= 0x080600
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT_MS, millis);
#else
    // This option takes whole seconds, so the value is rounded up: 1500 ms becomes 2.
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, std::max(1L, (millis + 999) / 1000));
#endif
    if (context.cancel) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, cancel_check);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, context.cancel);
        // Progress calls are off by default; without this line cancel_check() would not run.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    const CURLcode code = curl_easy_perform(h);
    if (code == CURLE_OK) return SendResult::ok();
    long answer = 0;
    // Stays 0 when the server sent no reply code, for instance when the connection failed.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer);
    std::string error = curl_easy_strerror(code);
    if (detail[0]) error += std::string(": ") + detail;
    if (answer) error += fmt::format(" (SMTP {})", answer);
    // The server's or libcurl's words could repeat the password, so it is removed before the text
    // is logged or returned.
    error = redact_secret(std::move(error), settings_.password);
    // A refusal is logged once, as an ERROR, by the queue that drops it. An attempt that will be
    // retried is a warning, unless the server's certificate failed verification: that does not
    // heal by itself.
    if (answer >= 500 && answer < 600 && code != CURLE_LOGIN_DENIED) return SendResult::fail(SendResult::rejected, error);
    if (code == CURLE_PEER_FAILED_VERIFICATION) logger().error("❌ E-mail not sent: {}", error);
    else logger().warning("⚠️ E-mail not sent: {}", error);
    // Retrying might deliver the same mail twice, so this case is kept apart from an ordinary
    // transient failure.
    if (code == CURLE_OPERATION_TIMEDOUT && upload.sent == message.size()) return SendResult::fail(SendResult::unknown, error);
    return SendResult::fail(SendResult::transient, error);
}

}  // namespace qv::outputs
