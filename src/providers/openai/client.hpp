#pragma once
// A small OpenAI API client over libcurl. Each request is one blocking libcurl transfer on the
// worker pool (offload), so the loop never waits on the network.
//
// Base URL: $OPENAI_BASE_URL when set and not empty (read at construction), else
// https://api.openai.com/v1. Every request carries "Authorization: Bearer <key>".
// A non-2xx answer fails with std::runtime_error("Error code: <status> - <body>") (a 429 as
// RateLimited, with the Retry-After the server sent), except a refused key (401) and an
// exhausted quota, which fail with a ProviderRefusal that says so; a transfer failure fails with
// curl's message. None ever contains the key. No retries. A transfer whose
// abort token trips ends within a second with OperationAborted.

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/abort_token.hpp"

namespace sonvero {

inline constexpr const char* OPENAI_DEFAULT_BASE_URL = "https://api.openai.com/v1";

// Connecting (DNS, TCP, TLS) must finish within this; a whole transfer within the overall limit,
// which is long because a transcription upload of 25 MB and its recognition take minutes.
inline constexpr std::chrono::seconds OPENAI_CONNECT_TIMEOUT{30};
inline constexpr std::chrono::seconds OPENAI_TOTAL_TIMEOUT{900};

// A text field of a multipart form.
struct MultipartField {
    std::string name;
    std::string value;
};

// The file part of a multipart form, read from disk by libcurl while sending.
struct MultipartFile {
    std::string name;          // form field, e.g. "file"
    std::string path;          // file on disk
    std::string filename;      // name sent to the server
    std::string content_type;  // e.g. "audio/mpeg"
};

class OpenAIClient {
public:
    explicit OpenAIClient(std::string api_key);

    // POST <base>/<path> with a JSON body; the reply parsed as JSON (e.g. "chat/completions").
    boost::asio::awaitable<nlohmann::json> post_json(std::string path, nlohmann::ordered_json body,
                                                   AbortToken abort = AbortToken());
    // POST <base>/<path> with a JSON body; the reply's raw bytes (e.g. "audio/speech").
    boost::asio::awaitable<std::string> post_json_for_bytes(std::string path, nlohmann::ordered_json body,
                                                             AbortToken abort = AbortToken());
    // POST <base>/<path> as multipart/form-data: the text fields in order, then the file; the
    // reply parsed as JSON (e.g. "audio/transcriptions").
    boost::asio::awaitable<nlohmann::json> post_multipart(std::string path, std::vector<MultipartField> fields,
                                                          MultipartFile file, AbortToken abort = AbortToken());

    const std::string& base_url() const { return base_url_; }

private:
    std::string api_key_;
    std::string base_url_;
};

// The text of the first choice of a chat completion reply; throws when there is none.
std::string first_choice_content(const nlohmann::json& reply);

}  // namespace sonvero
