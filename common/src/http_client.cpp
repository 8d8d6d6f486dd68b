/*
 * Carries out HTTP GET and JSON POST requests with libcurl, one fresh handle per request. Both
 * calls end in one function that sets the options, runs the transfer and turns its outcome into an
 * HttpResponse or an HttpError. While curl runs, it hands body and header bytes to two callbacks
 * that fill a shared BodySink, which also enforces the size cap. Failure texts have the addresses
 * involved replaced before they are thrown.
 */
#include "quorvelmar/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <string>
#include <strings.h>
#include <mutex>
#include <regex>
#include <string_view>
#include <vector>

namespace qv {

namespace {

// The lambda throws on failure, which leaves the once_flag unset, so the next request tries the
// initialisation again.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw HttpError("libcurl initialisation failed");
    });
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
// Frees the whole chain, so only the head of a list may be owned.
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings handed out by curl_url_get must be given back with curl_free, not with delete or free.
struct CurlTextDeleter {
    void operator()(char* p) const { curl_free(p); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// State shared by write_body and write_header during one transfer. `body` never grows past
// `limit`; `overflow` records that more data came, and `truncate` decides whether the part that
// still fits is kept.
struct BodySink {
    std::string body;
    std::size_t limit = 0;
    bool overflow = false;
    bool truncate = false;
    std::vector<std::pair<std::string, std::string>> headers;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t n = size * count;
    // A body of exactly `limit` bytes is accepted. With limit 10, 8 bytes stored and a chunk of 5,
    // truncation appends 2 bytes and stops; without it nothing of the chunk is kept.
    if (sink->body.size() + n > sink->limit) {
        sink->overflow = true;
        if (sink->truncate) sink->body.append(data, sink->limit - sink->body.size());
        return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
    sink->body.append(data, n);
    return n;
}

// One header line; a new status line (a redirect, a 100 Continue) starts the list again.
size_t write_header(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Clearing here leaves only the headers of the last response. At most 200 headers are stored;
    // further ones are dropped without an error.
    if (line.rfind("HTTP/", 0) == 0) {
        sink->headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos && sink->headers.size() < 200) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        sink->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // The full count is returned for skipped lines too, as any other number would make curl abort
    // the transfer.
    return n;
}

// The negated test also turns NaN into 0. Rounding up keeps a tiny positive time from becoming 0,
// which curl takes as "no limit" or "use the default": 0.0004 s gives 1 ms. The upper cap keeps
// the value within a 32-bit long.
long to_millis(double seconds) {
    if (!(seconds > 0)) return 0;
    return static_cast<long>(std::min(std::ceil(seconds * 1000.0), 1e9));
}

// The parts of an address that an error text must not show. The host is matched as a whole word
// only, so a short host name does not mangle the rest of the text.
struct AddressParts {
    std::vector<std::string> verbatim;
    std::vector<std::string> hosts;
};

void collect_parts(const char* url, AddressParts& parts) {
    if (!url || !*url) return;
    // Stored before parsing, so an address that curl cannot parse is still removed as a whole.
    parts.verbatim.emplace_back(url);
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return;
    auto part = [&](CURLUPart which) -> std::string {
        char* raw = nullptr;
        if (curl_url_get(u.get(), which, &raw, 0) != CURLUE_OK || !raw) return "";
        std::unique_ptr<char, CurlTextDeleter> text(raw);
        return std::string(text.get());
    };
    for (CURLUPart p : {CURLUPART_PATH, CURLUPART_QUERY, CURLUPART_FRAGMENT, CURLUPART_USER, CURLUPART_PASSWORD}) {
        std::string s = part(p);
        // One-character pieces such as the path "/" are left out, because replacing them would
        // tear up the whole message.
        if (s.size() > 1) parts.verbatim.push_back(std::move(s));
    }
    if (std::string host = part(CURLUPART_HOST); !host.empty()) parts.hosts.push_back(std::move(host));
}

void replace_all(std::string& text, const std::string& what, std::string_view with) {
    if (what.empty()) return;
    // The search goes on behind the inserted text, so a replacement that contains `what` cannot
    // loop for ever.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// Decides where a host name ends for replace_word: a match that touches one of these characters is
// part of a longer word.
bool host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' ||
           c == ']';
}

void replace_word(std::string& text, const std::string& word, std::string_view with) {
    if (word.empty()) return;
    size_t at = text.find(word);
    while (at != std::string::npos) {
        const size_t end = at + word.size();
        // With the word "ab", the text "cab ab" becomes "cab <host>": the first match follows a
        // 'c' and is left alone.
        const bool alone = (at == 0 || !host_char(text[at - 1])) && (end == text.size() || !host_char(text[end]));
        if (alone) {
            text.replace(at, word.size(), with);
            at = text.find(word, at + with.size());
        } else {
            at = text.find(word, at + 1);
        }
    }
}

// curl's own message for the failure plus its detail, with every trace of the address removed.
std::string error_text(CURLcode code, const char* detail_buffer, const AddressParts& parts) {
    std::string text = curl_easy_strerror(code);
    // When curl gave no detail, or only its generic message again, that message is returned alone;
    // it is a fixed text and holds no address.
    std::string detail = detail_buffer ? detail_buffer : "";
    while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.back()))) detail.pop_back();
    if (detail.empty() || detail == text) return text;

    std::vector<std::string> verbatim = parts.verbatim;
    // Longest first, so that a whole address goes before the pieces it contains.
    std::sort(verbatim.begin(), verbatim.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& v : verbatim) replace_all(detail, v, "<address>");
    for (const auto& h : parts.hosts) replace_word(detail, h, "<host>");
    // Catches addresses that are not in `parts`, such as one spelt differently from the request.
    // Compiled once, on first use.
    static const std::regex any_url(R"([A-Za-z][A-Za-z0-9+.\-]*://[^\s'"]*)");
    detail = std::regex_replace(detail, any_url, "<address>");
    return text + ": " + detail;
}

// A non-zero result makes curl stop with CURLE_ABORTED_BY_CALLBACK. The flag is read during the
// transfer, so it must outlive the request.
int cancel_check(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// Holds no state between requests: handle, sink and header list are locals of `perform`, so
// connections and cookies are not carried over to the next call.
class CurlHttpClient : public HttpClient {
public:
    HttpResponse get(const std::string& url, const HttpOptions& options) override {
        return perform(url, nullptr, options);
    }
    HttpResponse post_json(const std::string& url, const std::string& json_body, const HttpOptions& options) override {
        return perform(url, &json_body, options);
    }

private:
    // A null `post_body` means GET. An HTTP error status such as 404 is not a failure here: it
    // comes back as a normal response, and only a failed transfer throws.
    static HttpResponse perform(const std::string& url, const std::string* post_body, const HttpOptions& options) {
        global_init();
        Easy easy(curl_easy_init());
        if (!easy) throw HttpError("libcurl could not create a request");
        CURL* h = easy.get();

        // Starts empty so that error_text can tell when curl had nothing to add. The buffer and
        // the sink are handed to curl by address and must stay in place until the transfer ends.
        char detail[CURL_ERROR_SIZE] = {0};
        BodySink sink;
        sink.limit = options.max_response_bytes;
        sink.truncate = options.truncate_long_body;

        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        // Keeps curl from using signals for timeouts, which would affect the whole process when
        // several threads run.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https,file");
        // A remote answer must not lead the client to local files.
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, std::max(0L, options.max_redirects));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 makes curl check that the certificate names the requested host.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_millis(options.connect_timeout_seconds));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_millis(options.timeout_seconds));
        // curl has no read timeout as such, so a stall is detected by speed: less than 1 byte per
        // second for this many whole seconds. 0.3 becomes 1 and 2.2 becomes 3.
        if (options.read_timeout_seconds > 0) {
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                             static_cast<long>(std::clamp(std::ceil(options.read_timeout_seconds), 1.0, 1e6)));
        }
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // every decoding curl knows; the cap applies decoded
        // With this option curl refuses a response whose announced length is over the cap. That
        // would defeat truncation, where the beginning of a long body is wanted.
        if (!options.truncate_long_body)
            curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_response_bytes));
        curl_easy_setopt(h, CURLOPT_USERAGENT, "QuorVelmar/" "0.1");
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, write_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
        // curl calls the progress function only when NOPROGRESS is 0, so all three options are
        // needed for cancelling to work.
        if (options.cancel) {
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, cancel_check);
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, options.cancel);
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        }

        HeaderList headers;
        auto add_header = [&](const char* line) {
            curl_slist* next = curl_slist_append(headers.get(), line);
            // A failed append leaves the old list intact and still owned by `headers`, so it is
            // freed when the exception leaves.
            if (!next) throw HttpError("out of memory building the request");
            (void)headers.release();  // the list now belongs to `next`
            headers.reset(next);
        };
        for (const std::string& line : options.headers) add_header(line.c_str());
        if (post_body) {
            // "Expect:" with no value removes that header, so curl does not hold back a larger
            // body while waiting for a 100 Continue.
            for (const char* line : {"Content-Type: application/json", "Expect:"}) add_header(line);
        }
        // Set only after the last header is added. curl borrows the list, which must live until
        // the transfer is done.
        if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        if (post_body) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
            // curl does not copy the body, it reads from the caller's string. The explicit size
            // stops it from measuring up to the first NUL byte.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
        } else {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }

        const CURLcode code = curl_easy_perform(h);
        // Returning 0 from write_body shows up as a write error. When the cap caused it and
        // truncation is wanted, the transfer counts as a success with a shortened body.
        const bool cut_short = code == CURLE_WRITE_ERROR && sink.overflow && sink.truncate;
        if (code != CURLE_OK && !cut_short) {
            // The flag is looked at again, so that only an abort the caller asked for is reported
            // as a cancellation.
            if (code == CURLE_ABORTED_BY_CALLBACK && options.cancel && options.cancel->load())
                throw HttpError("Request cancelled");
            // `overflow` covers bodies whose length was not announced or grew while decoding; the
            // curl code covers those refused by their announced length.
            if (sink.overflow || code == CURLE_FILESIZE_EXCEEDED)
                throw HttpError("Response body larger than " + std::to_string(options.max_response_bytes) + " bytes");
            AddressParts parts;
            collect_parts(url.c_str(), parts);
            char* effective = nullptr;
            // After redirects the message may name another address than the requested one, so the
            // last address used and a pending redirect target are collected too. The strings
            // belong to the handle; collect_parts copies them.
            if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK) collect_parts(effective, parts);
            char* redirect = nullptr;
            if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK) collect_parts(redirect, parts);
            // The last two arguments tell the caller whether the failure was a timeout and whether
            // any request bytes had gone out.
            long sent = 0;
            curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent);
            throw HttpError(error_text(code, detail, parts), code == CURLE_OPERATION_TIMEDOUT, sent > 0);
        }

        HttpResponse response;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
        char* scheme = nullptr;
        // A file transfer has no status code and leaves 0, so a successful one is reported as 200
        // and callers can test the status in one way.
        if (response.status == 0 && curl_easy_getinfo(h, CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme &&
            strcasecmp(scheme, "file") == 0)
            response.status = 200;
        char* content_type = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
            response.content_type = content_type;
        response.body = std::move(sink.body);
        response.headers = std::move(sink.headers);
        response.body_truncated = cut_short;
        return response;
    }
};

}  // namespace

// Header names are compared without regard to case, and the first match wins. The lengths are
// compared first because `name` need not be NUL-terminated.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0) return value;
    return std::nullopt;
}

std::shared_ptr<HttpClient> make_http_client() { return std::make_shared<CurlHttpClient>(); }

}  // namespace qv
