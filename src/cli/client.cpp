/*
 * Sends requests to the service through libcurl and turns the replies into JSON, raw text or an
 * ApiError. The Client constructor takes any string, so an address has to pass checked_server_url
 * first. Each request gets a fresh curl handle in perform, which throws with status 0 when no
 * reply came and otherwise hands the status back unjudged. Its callers judge it: call and get_text
 * throw outside 2xx with the wording of detail_text, while healthy reduces everything to a yes or
 * no.
 */
#include "cli/client.hpp"

#include <curl/curl.h>

#include <memory>

namespace sonvero::cli {

namespace {
// libcurl may deliver a body in several pieces, so each is appended. Returning any other count
// would make it abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    if (host.rfind("127.", 0) != 0) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

Json parse_or_null(const std::string& text) {
    // The false turns parse exceptions off; unreadable text comes back as discarded and is mapped
    // to null.
    auto parsed = Json::parse(text, nullptr, false);
    return parsed.is_discarded() ? Json() : parsed;
}
}  // namespace

std::string checked_server_url(const std::string& url) {
    const std::string scheme = "http://";
    // An address without the scheme leaves an empty rest, which then fails the port check below.
    std::string rest = url.rfind(scheme, 0) == 0 ? url.substr(scheme.size()) : std::string();
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    // The last colon is taken because an IPv6 host has colons itself: [::1]:8000 splits into [::1]
    // and 8000.
    auto colon = rest.rfind(':');
    const bool has_port = colon != std::string::npos && colon + 1 < rest.size() &&
                          rest.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
                          rest.size() - colon - 1 <= 5;
    if (!has_port || rest.find('/') != std::string::npos || !is_loopback_host(rest.substr(0, colon)))
        throw std::invalid_argument("--server must be http://HOST:PORT on loopback (localhost, 127.0.0.1 or [::1]), got \"" +
                                    url + "\"");
    return scheme + rest;
}

// An issue whose loc is body, timestamps and whose msg is "too short" reads "body.timestamps: too
// short"; several are joined with semicolons. A body without a detail is returned as it is.
std::string detail_text(const std::string& body) {
    Json parsed = parse_or_null(body);
    if (!parsed.is_object() || !parsed.contains("detail")) return body.empty() ? "no answer" : body;
    const Json& detail = parsed["detail"];
    if (detail.is_string()) return detail.get<std::string>();
    if (!detail.is_array()) return detail.dump();
    std::string out;
    for (const auto& issue : detail) {
        std::string loc;
        if (issue.contains("loc") && issue["loc"].is_array())
            for (const auto& part : issue["loc"]) loc += (loc.empty() ? "" : ".") + (part.is_string() ? part.get<std::string>() : part.dump());
        std::string msg = issue.contains("msg") && issue["msg"].is_string() ? issue["msg"].get<std::string>() : issue.dump();
        out += (out.empty() ? "" : "; ") + (loc.empty() ? msg : loc + ": " + msg);
    }
    return out;
}

Client::Reply Client::perform(const char* method, const std::string& path, const std::string* body,
                              long timeout_ms) const {
    // The two guards free the handle and the header list on the throwing paths too.
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw ApiError(0, "cannot set up an HTTP request");
    Reply reply;
    const std::string url = base_ + path;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_guard(headers, curl_slist_free_all);
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    // The service is on loopback: a proxy from the environment must not carry the request.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // This limit covers the whole transfer. Connecting gets at most two seconds of it: 1000 ms for
    // a default health check, 2000 ms for a 30-second call.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, 2000L));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    if (body) {
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        // libcurl keeps this pointer without copying the text, so the body must outlive
        // curl_easy_perform.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    // An HTTP error status still counts as CURLE_OK here, so each caller has to check the reply's
    // status.
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK)
        throw ApiError(0, std::string("cannot reach the service at ") + base_ + ": " + curl_easy_strerror(rc));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

bool Client::healthy(long timeout_ms) const {
    try {
        Reply r = perform("GET", "/health", nullptr, timeout_ms);
        Json j = parse_or_null(r.body);
        // Another program answering on the port with something other than a JSON object counts as
        // not healthy.
        return r.status == 200 && j.is_object() && j.value("status", "") == "healthy";
    } catch (const ApiError&) {
        return false;
    }
}

Json Client::call(const char* method, const std::string& path, const Json* body) const {
    std::string text;
    if (body) text = body->dump();
    Reply r = perform(method, path, body ? &text : nullptr, 30000);
    if (r.status < 200 || r.status >= 300)
        throw ApiError(r.status, std::string(method) + " " + path + " answered " + std::to_string(r.status) + ": " +
                                     detail_text(r.body));
    if (r.body.empty()) return Json();
    Json parsed = parse_or_null(r.body);
    // Empty bodies have returned already, so null here stands for text that did not parse.
    if (parsed.is_null()) throw ApiError(r.status, std::string(method) + " " + path + " answered something that is not JSON");
    return parsed;
}

std::string Client::get_text(const std::string& path) const {
    Reply r = perform("GET", path, nullptr, 30000);
    if (r.status < 200 || r.status >= 300)
        throw ApiError(r.status, "GET " + path + " answered " + std::to_string(r.status) + ": " + detail_text(r.body));
    return r.body;
}

}  // namespace sonvero::cli
