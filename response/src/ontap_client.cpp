/*
 * Sends blocking HTTPS requests to one ONTAP cluster through libcurl. get, post and remove all go
 * through send, which opens a new curl handle for each request, collects the answer under a size
 * limit and a cancel check, and returns only on a 2xx status. Other outcomes leave as an
 * OntapError: status 0 when the transfer itself failed, otherwise the HTTP status together with
 * ONTAP's own error code.
 */
#include "quorvelmar/response/ontap_client.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include <fmt/format.h>

namespace qv::response {

namespace {

constexpr std::size_t kMaxAnswerBytes = 8u << 20;

// Built as a function-local static in the client's constructor, so curl's global setup runs once,
// before the first handle, even when clients are built on several threads.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct Sink {
    std::string body;
    bool too_long = false;
};

// Returning fewer bytes than offered makes curl abort the transfer; too_long lets send name the
// reason.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (sink->body.size() + n > kMaxAnswerBytes) {
        sink->too_long = true;
        return 0;
    }
    sink->body.append(data, n);
    return n;
}

// A non-zero result aborts the running transfer; without a flag nothing cancels it.
int cancel_check(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel && cancel->load() ? 1 : 0;
}

struct HandleFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// ONTAP's {"error": {"message", "code"}}; the body's start when it is something else.
std::pair<std::string, std::string> error_of(const Json& body, const std::string& raw) {
    if (const Json* e = json_find(body, {"error"})) {
        std::string message = json_text_or(*e, {"message"}, "");
        std::string code;
        if (auto c = e->find("code"); c != e->end()) code = c->is_string() ? c->get<std::string>() : c->dump();
        return {message, code};
    }
    return {raw.substr(0, 200), ""};
}

}  // namespace

// cancel is kept as a pointer and read during transfers, so the flag must outlive the client's
// last request.
OntapClient::OntapClient(ClusterSettings cluster, std::string password, const std::atomic<bool>* cancel)
    : cluster_(std::move(cluster)), password_(std::move(password)), cancel_(cancel) {
    static CurlGlobal global;
}

// Encodes everything but letters, digits and - _ . ~ so that a value cannot end its path segment
// or query field: a/b becomes a%2Fb, a space %20.
std::string OntapClient::escape(std::string_view text) {
    std::string out;
    // isalnum is undefined for negative values, hence unsigned char for bytes above 127.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string OntapClient::masked(std::string text) const {
    if (password_.empty()) return text;
    // The search resumes after the three asterisks; otherwise a password of one asterisk would be
    // found in its own mask without end.
    for (std::size_t at = text.find(password_); at != std::string::npos; at = text.find(password_, at + 3))
        text.replace(at, password_.size(), "***");
    return text;
}

OntapReply OntapClient::send(const char* method, const std::string& path, const std::string* body) {
    std::unique_ptr<CURL, HandleFree> handle(curl_easy_init());
    if (!handle) throw OntapError("cannot start a request", 0);
    CURL* h = handle.get();
    const std::string url = cluster_.address + path;
    char detail[CURL_ERROR_SIZE] = {0};
    Sink sink;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for timeouts, which do not go together with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect is not followed and so ends as an error at the status check below.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, cluster_.verify_tls ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, cluster_.verify_tls ? 2L : 0L);
    if (!cluster_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, cluster_.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, cluster_.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, password_.c_str());
    // Fractions of a second survive: 2.5 becomes 2500 ms. The same limit holds for connecting and
    // for the whole request.
    const long timeout_ms = static_cast<long>(cluster_.timeout_seconds * 1000);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "QuorVelmar/0.1");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, cancel_check);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, cancel_);
    // curl calls the cancel check only while progress reporting is on.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    std::unique_ptr<curl_slist, ListFree> headers(curl_slist_append(nullptr, "Accept: application/json"));
    if (body) {
        headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
        // curl reads the body in place, without copying it, so the string must live until the
        // transfer ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        std::string why = sink.too_long ? "answer longer than 8 MiB" : (*detail ? std::string(detail) : curl_easy_strerror(rc));
        if (rc == CURLE_ABORTED_BY_CALLBACK) why = "cancelled: the collector is stopping";
        throw OntapError(masked(fmt::format("ONTAP {}: {} {}: {}", cluster_.name, method, path, why)), 0);
    }
    OntapReply reply;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    if (!sink.body.empty()) {
        try {
            reply.body = parse_json(sink.body);
        } catch (const std::exception&) {
            // An answer that is not JSON is no error in itself: the status decides, and error_of
            // can still quote the raw text.
            reply.body = nullptr;
        }
    }
    if (reply.status < 200 || reply.status > 299) {
        auto [message, code] = error_of(reply.body, sink.body);
        throw OntapError(masked(fmt::format("ONTAP {}: {} {} answered {}{}{}", cluster_.name, method, path, reply.status,
                                            message.empty() ? "" : ": " + message, code.empty() ? "" : " (code " + code + ")")),
                         reply.status, code);
    }
    return reply;
}

Json OntapClient::get(const std::string& path) { return send("GET", path, nullptr).body; }

OntapReply OntapClient::post(const std::string& path, const Json& body) {
    const std::string text = body.dump();
    return send("POST", path, &text);
}

void OntapClient::remove(const std::string& path) { send("DELETE", path, nullptr); }

}  // namespace qv::response
