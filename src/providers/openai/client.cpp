/*
 * Sends POST requests to the OpenAI API through libcurl and turns the answers into JSON, raw bytes
 * or exceptions. The public coroutines pack the URL and payload into a Transfer and lend it to a
 * worker thread, where perform() takes a fresh easy handle from set-up to the status check. The
 * Transfer stays in the coroutine's frame while the worker reads it, and libcurl borrows some of
 * its buffers instead of copying them. The caller gets either the body of a 2xx answer or an
 * exception that tells a refusal, a rate limit and an abort apart from other failures.
 */
#include "providers/openai/client.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "providers/openai/curl_runtime.hpp"
#include "providers/provider_errors.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"

namespace sonvero {

namespace {

std::shared_ptr<spdlog::logger> client_log() { return get_logger("sonvero.openai"); }

std::string base_url_from_environment() {
    std::string url = OPENAI_DEFAULT_BASE_URL;
    // An empty variable counts as unset. Trailing slashes are then dropped because callers append
    // "/" and the path: a value ending in "/v1//" becomes "/v1", so "chat/completions" follows
    // exactly one slash.
    if (const char* env = std::getenv("OPENAI_BASE_URL"); env && *env) url = env;
    while (url.ends_with('/')) url.pop_back();
    return url;
}

struct CurlDeleter {
    // The function table travels in the deleter because libcurl is reached through pointers
    // resolved at run time, so the CurlLibrary must outlive the handles. unique_ptr skips its
    // deleter for null, which lets the list and the form start out empty.
    const CurlLibrary* lib;
    void operator()(CURL* h) const { lib->curl_easy_cleanup(h); }
    void operator()(curl_slist* l) const { lib->curl_slist_free_all(l); }
    void operator()(curl_mime* m) const { lib->curl_mime_free(m); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter>;
using Mime = std::unique_ptr<curl_mime, CurlDeleter>;

// libcurl may deliver a body in many pieces, so each is appended. Returning a number other than
// the bytes offered would make libcurl fail the transfer with a write error.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

void append_header(const CurlLibrary& lib, HeaderList& list, const std::string& line) {
    curl_slist* next = lib.curl_slist_append(list.get(), line.c_str());
    // A failed append leaves the old nodes untouched and still owned by `list`, so they are freed
    // as the exception unwinds.
    if (!next) throw std::bad_alloc();
    // Appending to a non-empty list returns the same head. Without release(), reset() would free
    // the very nodes it is about to hold.
    list.release();
    list.reset(next);
}

// Named apart from other files' check(): unity batches share one translation unit.
void check_curl(const CurlLibrary& lib, CURLcode code) {
    if (code != CURLE_OK) throw std::runtime_error(std::string("libcurl setup failed: ") + lib.curl_easy_strerror(code));
}

// What the blocking transfer needs; owned by the awaiting coroutine's frame.
struct Transfer {
    std::string url;
    std::string json_body;                 // for JSON posts
    std::vector<MultipartField> fields;    // for multipart posts
    std::optional<MultipartFile> file;
    AbortToken abort;
};

// libcurl calls this several times a second while a transfer runs, also while it waits for
// the server; non-zero ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int abort_check(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const AbortToken*>(token)->tripped() ? 1 : 0;
}

// The wait a refusal asks for: delay-seconds or an HTTP date.
std::optional<double> retry_after(const CurlLibrary& lib, CURL* h) {
    curl_header* header = nullptr;
    if (lib.curl_easy_header(h, "Retry-After", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header || !header->value)
        return std::nullopt;
    const std::string value = header->value;
    char* end = nullptr;
    const double seconds = std::strtod(value.c_str(), &end);
    // The whole value must be a number: "20" gives 20.0, while "20 s" fails the end test and goes
    // on to the date parser. strtod also reads "inf" and "nan", which isfinite() turns away.
    if (end != value.c_str() && *end == '\0' && std::isfinite(seconds) && seconds >= 0) return seconds;
    const std::time_t when = lib.curl_getdate(value.c_str(), nullptr);
    // curl_getdate() returns -1 for text it cannot read. A date already past gives 0, not a
    // negative wait.
    if (when > 0) return std::max(0.0, std::difftime(when, std::time(nullptr)));
    return std::nullopt;
}

// The error's machine-readable code ("insufficient_quota", "invalid_api_key"), or its type.
std::string error_code(const std::string& body) {
    // With exceptions off, a body that is not JSON, such as a proxy's HTML page, parses to a
    // discarded value. That is not an object, so the code comes back empty.
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object()) return {};
    const auto error = doc.find("error");
    if (error == doc.end() || !error->is_object()) return {};
    // A null, non-string or empty "code" falls through to "type": {"code": null, "type":
    // "server_error"} gives "server_error".
    for (const char* key : {"code", "type"})
        if (auto it = error->find(key); it != error->end() && it->is_string() && !it->get<std::string>().empty())
            return it->get<std::string>();
    return {};
}

[[noreturn]] void throw_for_status(const CurlLibrary& lib, CURL* h, long status, const std::string& body) {
    const std::string code = error_code(body);
    const std::string text = "Error code: " + std::to_string(status) + " - " + body;
    // Refusals no retry mends: said in words the user can act on; the code goes to the log.
    if (status == 401) {
        client_log()->error("OpenAI API refused the key: {} {}", status, code);
        throw ProviderRefusal("The OpenAI API key was refused");
    }
    // Must stand before the 429 test: a 429 carrying this code would otherwise become RateLimited,
    // which suggests that waiting helps.
    if (code == "insufficient_quota") {
        client_log()->error("OpenAI API: no quota left: {} {}", status, code);
        throw ProviderRefusal("The OpenAI account has no quota left");
    }
    // Reads the header from the handle, so the handle must still be alive and hold the finished
    // transfer.
    if (status == 429) throw RateLimited(text, retry_after(lib, h));
    throw std::runtime_error(text);
}

// One blocking POST; the body of a 2xx answer, or an exception. Runs on a worker thread.
std::string perform(CurlRuntime& runtime, const std::string& api_key, const Transfer& t) {
    // The first request opens and initialises libcurl here, which can block on disk; being on a
    // worker thread keeps that off the loop.
    const CurlLibrary& lib = runtime.library();
    CurlHandle curl(lib.curl_easy_init(), CurlDeleter{&lib});
    if (!curl) throw std::runtime_error("libcurl could not create a transfer");
    CURL* h = curl.get();
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string body;

    // libcurl keeps only pointers to the header list and the form, so both are owned at function
    // scope and outlive curl_easy_perform().
    HeaderList headers(nullptr, CurlDeleter{&lib});
    append_header(lib, headers, "Authorization: Bearer " + api_key);
    // No "Expect: 100-continue" round trip before large uploads.
    append_header(lib, headers, "Expect:");
    Mime mime(nullptr, CurlDeleter{&lib});
    // The presence of a file selects the multipart form; without one, json_body is sent and
    // `fields` is ignored.
    if (t.file) {
        mime.reset(lib.curl_mime_init(h));
        if (!mime) throw std::bad_alloc();
        for (const auto& field : t.fields) {
            curl_mimepart* part = lib.curl_mime_addpart(mime.get());
            check_curl(lib, lib.curl_mime_name(part, field.name.c_str()));
            // The explicit length lets a value contain zero bytes.
            check_curl(lib, lib.curl_mime_data(part, field.value.data(), field.value.size()));
        }
        curl_mimepart* part = lib.curl_mime_addpart(mime.get());
        check_curl(lib, lib.curl_mime_name(part, t.file->name.c_str()));
        if (lib.curl_mime_filedata(part, t.file->path.c_str()) != CURLE_OK)
            throw std::runtime_error("Cannot read file for upload: " + t.file->path);
        // Has to follow curl_mime_filedata(), which sets the sent name to the base name of the
        // path; this call replaces it.
        check_curl(lib, lib.curl_mime_filename(part, t.file->filename.c_str()));
        check_curl(lib, lib.curl_mime_type(part, t.file->content_type.c_str()));
        check_curl(lib, lib.curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get()));
    } else {
        append_header(lib, headers, "Content-Type: application/json");
        // The size is given explicitly, so libcurl does not look for a terminating zero.
        // CURLOPT_POSTFIELDS does not copy, so the Transfer must stay unchanged until the request
        // ends.
        check_curl(lib, lib.curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.json_body.size())));
        check_curl(lib, lib.curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.json_body.data()));
    }

    check_curl(lib, lib.curl_easy_setopt(h, CURLOPT_URL, t.url.c_str()));
    check_curl(lib, lib.curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
    check_curl(lib, lib.curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body));
    check_curl(lib, lib.curl_easy_setopt(h, CURLOPT_WRITEDATA, &body));
    check_curl(lib, lib.curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer));
    check_curl(lib, lib.curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));  // worker threads: no SIGALRM for DNS time-outs
    // curl_easy_setopt() is variadic and reads a long here, so the cast is required: 30 seconds
    // are passed as 30000L.
    check_curl(lib, lib.curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(OPENAI_CONNECT_TIMEOUT.count() * 1000)));
    check_curl(lib, lib.curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(OPENAI_TOTAL_TIMEOUT.count() * 1000)));
    // The base URL can come from the environment; this keeps other schemes, such as file, from
    // being used.
    check_curl(lib, lib.curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    check_curl(lib, lib.curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));  // a redirect would resend the key elsewhere
    check_curl(lib, lib.curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abort_check));
    check_curl(lib, lib.curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t.abort));
    // Progress reporting is off by default, and abort_check() would not be called without this.
    check_curl(lib, lib.curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));

    // A token that tripped while the job waited for a worker ends it before a connection is
    // opened.
    t.abort.throw_if_tripped();
    const CURLcode code = lib.curl_easy_perform(h);
    // Tested ahead of the general failure, so that a stopped job is not reported as a connection
    // error.
    if (code == CURLE_ABORTED_BY_CALLBACK) throw OperationAborted();
    if (code != CURLE_OK) {
        // libcurl does not fill the buffer for every error; the generic text for the code stands
        // in when it is empty.
        const std::string detail = error_buffer[0] ? error_buffer : lib.curl_easy_strerror(code);
        throw std::runtime_error("Connection error: " + detail);
    }
    // An HTTP error status still counts as a successful transfer for libcurl, so the status is
    // checked here. Redirects are not followed, so a 3xx ends up in throw_for_status() as well.
    long status = 0;
    lib.curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    client_log()->debug("POST {} -> {} ({} bytes)", t.url, status, body.size());
    if (status < 200 || status > 299) throw_for_status(lib, h, status, body);
    return body;
}

nlohmann::json parse_reply(const std::string& body) {
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::parse_error&) {
        // Quotes at most the first 200 bytes, which keeps a long HTML page out of the message.
        throw std::runtime_error("OpenAI API returned a reply that is not JSON: " + body.substr(0, 200));
    }
}

}  // namespace

OpenAIClient::OpenAIClient(std::string api_key) : api_key_(std::move(api_key)), base_url_(base_url_from_environment()) {}

boost::asio::awaitable<std::string> OpenAIClient::post_json_for_bytes(std::string path, nlohmann::ordered_json body,
                                                                    AbortToken abort) {
    Transfer transfer;
    transfer.abort = std::move(abort);
    transfer.url = base_url_ + "/" + path;
    // dump() throws on text that is not valid UTF-8, so such a request fails before it reaches a
    // worker.
    transfer.json_body = body.dump();
    CurlRuntime& runtime = curl_runtime();
    // The lambda borrows `transfer`, `runtime` and this client, so the client must live until the
    // request has finished.
    co_return co_await offload([this, &runtime, &transfer] { return perform(runtime, api_key_, transfer); });
}

boost::asio::awaitable<nlohmann::json> OpenAIClient::post_json(std::string path, nlohmann::ordered_json body,
                                                           AbortToken abort) {
    std::string reply = co_await post_json_for_bytes(std::move(path), std::move(body), std::move(abort));
    co_return parse_reply(reply);
}

boost::asio::awaitable<nlohmann::json> OpenAIClient::post_multipart(std::string path, std::vector<MultipartField> fields,
                                                                   MultipartFile file, AbortToken abort) {
    Transfer transfer;
    transfer.abort = std::move(abort);
    transfer.url = base_url_ + "/" + path;
    transfer.fields = std::move(fields);
    transfer.file = std::move(file);
    CurlRuntime& runtime = curl_runtime();
    std::string reply = co_await offload([this, &runtime, &transfer] { return perform(runtime, api_key_, transfer); });
    co_return parse_reply(reply);
}

std::string first_choice_content(const nlohmann::json& reply) {
    const auto choices = reply.find("choices");
    // find() on a JSON value that is not an object returns end(), so a reply or choice of an
    // unexpected shape reaches the throw below. So does a null "content", while an empty string is
    // returned as it is.
    if (choices != reply.end() && choices->is_array() && !choices->empty()) {
        const auto& choice = choices->front();
        const auto message = choice.find("message");
        if (message != choice.end() && message->is_object()) {
            const auto content = message->find("content");
            if (content != message->end() && content->is_string()) return content->get<std::string>();
        }
    }
    throw std::runtime_error("OpenAI chat completion returned no content");
}

}  // namespace sonvero
