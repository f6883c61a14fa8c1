#pragma once
// An in-process stand-in for the OpenAI API: an HTTP/1.1 server on a loopback ephemeral port,
// in its own threads, that records every request and answers from a script.
//
//   FakeOpenAI api;
//   EnvGuard env{{"OPENAI_BASE_URL", api.base_url()}};
//   api.push(FakeReply::json(200, {{"choices", ...}}));
//   ... run the provider ...
//   auto request = api.requests().at(0);   // method, path, headers, body
//
// Replies are taken in order from the pushed queue; when it is empty the handler (if any)
// answers, else 500. One connection per request (the reply closes it).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace sonvero::test {

struct MultipartPart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string data;
};

struct FakeRequest {
    std::string method;
    std::string path;  // as sent, e.g. "/v1/chat/completions"
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;

    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    nlohmann::ordered_json json() const;  // the body parsed, member order kept
    // The parts of a multipart/form-data body, in order; throws when the body is not one.
    std::vector<MultipartPart> multipart() const;
};

struct FakeReply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::chrono::milliseconds delay{0};  // before answering
    std::vector<std::pair<std::string, std::string>> headers;  // further headers of the answer

    static FakeReply json(int status, const nlohmann::json& body);
    static FakeReply bytes(std::string body, std::string content_type = "audio/wav");
    // A chat-completion answer whose first choice has this content.
    static FakeReply chat(const std::string& content);
};

class FakeOpenAI {
public:
    FakeOpenAI();
    ~FakeOpenAI();
    FakeOpenAI(const FakeOpenAI&) = delete;
    FakeOpenAI& operator=(const FakeOpenAI&) = delete;

    // "http://127.0.0.1:<port>/v1"
    std::string base_url() const;
    int port() const { return port_; }

    void push(FakeReply reply);
    void set_handler(std::function<FakeReply(const FakeRequest&)> handler);
    // Requests recorded so far, in the order they were completely received.
    std::vector<FakeRequest> requests() const;

private:
    void accept_loop();
    void serve(int fd);
    FakeReply next_reply(const FakeRequest& request);

    int listen_fd_ = -1;
    int port_ = 0;
    int wake_pipe_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::vector<FakeRequest> requests_;
    std::vector<FakeReply> queue_;
    std::function<FakeReply(const FakeRequest&)> handler_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace sonvero::test
