// The HTTP layer end to end: a real listener in the in-process application.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/app.hpp"
#include "http/validation.hpp"
#include "support/test_app.hpp"

using namespace sonvero;
using namespace sonvero::test;

namespace {

// Test-only routes added to the live application's table on its loop.
void add_probe_routes(TestApp& app, std::atomic<int>* background_runs = nullptr) {
    // The routes go in from the loop itself, because the listener is already running and reads the
    // same table while it serves. The lambda's reference captures are used only while it runs;
    // what a handler needs later is copied into that handler.
    app.on_loop([&] {
        auto& r = app.app().router();
        r.add("GET", "/probe/items/{item_id:int}", [](http::Request& req) -> boost::asio::awaitable<http::Response> {
            http::Json j;
            j["item_id"] = req.path_int("item_id");
            co_return http::Response::json(j);
        });
        r.add("POST", "/probe/echo", [](http::Request& req) -> boost::asio::awaitable<http::Response> {
            http::BodyReader body(req);
            // Both bounds are inclusive: -2 is accepted and 3 is refused as less_than_equal. The
            // order matters, since gain is dereferenced after finish: a body of {"other": 1}
            // leaves it without a value and has to end as a 422 before that line.
            auto gain = body.integer("vocal_gain", {.required = true, .ge = -2, .le = 2});
            body.finish();
            http::Json j;
            j["vocal_gain"] = *gain;
            // This is the byte count of the body as sent, not of the parsed value: {"vocal_gain":
            // -2} with its one space is 18 bytes.
            j["size"] = req.body.size();
            co_return http::Response::json(j, 201);
        });
        r.add("GET", "/probe/fail", [](http::Request&) -> boost::asio::awaitable<http::Response> {
            // The co_return after the throw is never reached, but it makes the lambda a coroutine.
            // Without it the lambda would be a plain function that throws when called, not when
            // its awaitable is awaited.
            throw std::runtime_error("boom");
            co_return http::Response{};
        });
        r.add("GET", "/probe/refuse", [](http::Request&) -> boost::asio::awaitable<http::Response> {
            throw http::HttpError(400, "Project not found");
            co_return http::Response{};
        });
        // A refusal naming a file whose name is not UTF-8.
        r.add("GET", "/probe/refuse-bytes", [](http::Request&) -> boost::asio::awaitable<http::Response> {
            // The escape ends at the j, which is no hex digit, so the name holds the single byte
            // 0xFF. That byte never occurs in UTF-8; the expected answer has U+FFFD (EF BF BD) in
            // its place, as JSON text must be valid UTF-8.
            throw http::HttpError(400, std::string("No file at /data/pro\xFFjects"));
            co_return http::Response{};
        });
        // The counter's pointer is captured by value, as the handler runs after add_probe_routes
        // has returned. It may be null, for tests that do not count.
        r.add("GET", "/probe/background", [background_runs](http::Request&) -> boost::asio::awaitable<http::Response> {
            auto res = http::Response::json(http::Json::object());
            // The counting task is queued before the throwing one, so one request shows both that
            // a task ran and that a failure in a later one was handled.
            res.background.push_back([background_runs]() -> boost::asio::awaitable<void> {
                if (background_runs) ++*background_runs;
                co_return;
            });
            res.background.push_back([]() -> boost::asio::awaitable<void> {
                throw std::runtime_error("background failure is only logged");
                co_return;
            });
            co_return res;
        });
        return 0;
    });
}

// A connection that asked for the health check, was answered, and is kept open.
int answered_kept_alive_connection(unsigned short port) {
    // The descriptor is handed to the caller still open, and the caller has to close it.
    const int fd = open_connection(port);
    const std::string keep = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test process. A short write counts as a failure too.
    if (::send(fd, keep.data(), keep.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(keep.size()))
        throw std::runtime_error("send failed");
    std::string got;
    char buf[4096];
    // One recv may bring only part of the answer, so the bytes are gathered until the body's
    // "healthy" shows up. Reading until the peer closes would not end here, since the connection
    // is kept alive.
    while (got.find("healthy") == std::string::npos) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        // Zero means the server closed the connection, a negative value an error; either way no
        // more of the answer will come.
        if (n <= 0) throw std::runtime_error("no answer: " + got);
        got.append(buf, static_cast<std::size_t>(n));
    }
    // rfind with position 0 tests for a prefix: the status line must be the very first bytes
    // received.
    if (got.rfind("HTTP/1.1 200", 0) != 0) throw std::runtime_error("not answered 200: " + got);
    return fd;
}

}  // namespace

TEST(Health, AnswersWithModeAndVersion) {
    TestApp app;
    auto r = app.get("/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The body is compared as text, so the order of the keys and the absence of spaces are fixed
    // as well.
    EXPECT_EQ(r.body, R"({"status":"healthy","mode":"development","version":"0.1.0"})");
}

TEST(HttpErrors, ShapesOfRefusals) {
    TestApp app;
    add_probe_routes(app);
    struct Case {
        std::string method, target, body;
        int status;
        std::string expected;
    };
    // Framework refusals and HttpError carry a plain string in "detail", while validation failures
    // (422) carry a list whose entries name the place in "loc". The "input" entry is there for a
    // bad value but not for a missing field or unreadable JSON.
    const Case cases[] = {
        {"GET", "/nowhere", "", 404, R"({"detail":"Not Found"})"},
        {"DELETE", "/health", "", 405, R"({"detail":"Method Not Allowed"})"},
        {"GET", "/probe/fail", "", 500, R"({"detail":"Internal Server Error"})"},
        {"GET", "/probe/refuse", "", 400, R"({"detail":"Project not found"})"},
        {"GET", "/probe/refuse-bytes", "", 400, "{\"detail\":\"No file at /data/pro\xEF\xBF\xBDjects\"}"},
        {"GET", "/probe/items/abc", "", 422,
         R"({"detail":[{"type":"int_parsing","loc":["path","item_id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"}]})"},
        {"GET", "/probe/items/17", "", 200, R"({"item_id":17})"},
        {"POST", "/probe/echo", R"({"vocal_gain": 3})", 422,
         R"({"detail":[{"type":"less_than_equal","loc":["body","vocal_gain"],"msg":"Input should be less than or equal to 2","input":3}]})"},
        {"POST", "/probe/echo", R"({"other": 1})", 422,
         R"({"detail":[{"type":"missing","loc":["body","vocal_gain"],"msg":"Field required"}]})"},
        {"POST", "/probe/echo", "{not json", 422,
         R"({"detail":[{"type":"json_invalid","loc":["body"],"msg":"JSON decode error"}]})"},
        {"POST", "/probe/echo", R"({"vocal_gain": -2})", 201, R"({"vocal_gain":-2,"size":18})"},
    };
    for (const auto& c : cases) {
        // Names the request in any failure below, as the cases share the same two checks.
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        auto r = app.request(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.expected);
    }
    // The client sees only "Internal Server Error"; the exception's own text must be found in the
    // log instead.
    EXPECT_NE(app.read_log().find("boom"), std::string::npos) << "an unhandled failure is logged";
}

TEST(HttpLimits, BodyOverSixteenMebibytesIsRefused) {
    TestApp app;
    add_probe_routes(app);
    // One byte past the limit, 16,777,217 in all. Spaces alone are not valid JSON, so a 422 here
    // would mean the body had been parsed before its size was checked.
    std::string body(16 * 1024 * 1024 + 1, ' ');
    auto r = app.request("POST", "/probe/echo", body);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, R"({"detail":"Request body too large"})");

    // Exactly at the limit the body is read (and then validated).
    std::string padded = R"({"vocal_gain": 1})";
    // JSON allows whitespace after the value, so padding brings the body to exactly 16,777,216
    // bytes and leaves it valid.
    padded.resize(16 * 1024 * 1024, ' ');
    r = app.request("POST", "/probe/echo", padded);
    EXPECT_EQ(r.status, 201);
}

TEST(HttpConnections, KeepAliveServesSeveralRequestsOnOneConnection) {
    TestApp app;
    std::string one = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // All three requests are sent at once, so the server must keep what it has read beyond the
    // first. Only the last asks for the close that ends the exchange.
    std::string raw = raw_exchange(app.port(), one + one + "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    std::size_t count = 0;
    // Each answer has one status line, so counting those counts the answers; pos + 1 moves the
    // search past the match just found.
    for (auto pos = raw.find("HTTP/1.1 200"); pos != std::string::npos; pos = raw.find("HTTP/1.1 200", pos + 1)) ++count;
    EXPECT_EQ(count, 3u);
}

TEST(HttpConnections, ManyConcurrentClientsAreAllAnswered) {
    TestApp app;
    constexpr int kClients = 64;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&] {
            // The client threads only count; the check is made on the main thread after the joins,
            // which also keep ok and app alive for as long as a thread uses them.
            auto r = app.get("/health");
            if (r.status == 200) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), kClients);
}

TEST(HttpConnections, PastTheLimitAConnectionGetsTheHealthCheckOrABusyAnswer) {
    TestAppOptions options;
    // Port 0 lets the system pick a free port, and the limit of 2 is small enough to fill by hand.
    options.server_yaml = "server:\n  host: 127.0.0.1\n  port: 0\n  max_connections: 2\n";
    TestApp app(options);
    // Two kept-alive connections, each answered once and left open, fill the limit.
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) held.push_back(answered_kept_alive_connection(app.port()));
    // The request does not ask for the connection to be closed, so a "Connection: close" in the
    // answer is the server's own decision.
    const auto ask = [&](const std::string& target) {
        return parse_response(raw_exchange(app.port(), "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    };
    const HttpResult health = ask("/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.header("Connection"), "close");
    const HttpResult busy = ask("/api/v1/projects");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("Retry-After"), "1");
    EXPECT_EQ(busy.body, R"({"detail":"The service has too many open connections; try again shortly"})");

    // A freed slot serves in full again (once the server has seen the close).
    ::close(held.back());
    held.pop_back();
    // The server notices the close in its own time, so a 503 is tolerated for up to 100 tries with
    // 20 ms between them; 0 stands for no answer yet.
    int status = 0;
    for (int i = 0; i < 100 && status != 200; ++i) {
        status = ask("/api/v1/projects").status;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status, 200);
    for (int fd : held) ::close(fd);
}

TEST(HttpConnections, AConnectionStillOpenWhenTheServiceEndsIsSafeToEnd) {
    // The server goes before its loop; an open connection's frame goes with the loop, after it,
    // and gives its place back then (under the sanitizers a use after free ends the test).
    int fd = -1;
    {
        // The inner block destroys the application while fd, declared outside it, still holds the
        // client's end open. Closing fd inside the block would leave nothing to test.
        TestApp app;
        fd = answered_kept_alive_connection(app.port());
    }
    ::close(fd);
}

TEST(HttpBackground, TasksRunAfterTheAnswerAndTheirFailuresAreContained) {
    TestApp app;
    std::atomic<int> runs{0};
    add_probe_routes(app, &runs);
    // The answer's status is 200 although one of its tasks throws, because the tasks run after the
    // response.
    auto r = app.get("/probe/background");
    EXPECT_EQ(r.status, 200);
    // The task runs on the loop; a round trip through the loop orders us after it.
    for (int i = 0; i < 100 && runs.load() == 0; ++i) app.on_loop([] { return 0; });
    EXPECT_EQ(runs.load(), 1);
    // A further request shows that the throwing task did not take the loop down with it.
    EXPECT_EQ(app.get("/health").status, 200);
    EXPECT_NE(app.read_log().find("background failure is only logged"), std::string::npos);
}

TEST(HttpSecurity, CrossOriginAcceptsOnlyLoopbackAndConfiguredOrigins) {
    TestAppOptions opts;
    opts.server_yaml = "server:\n  host: 127.0.0.1\n  port: 0\n  cors_origins: [\"app://sonvero\"]";
    TestApp app(opts);
    struct Case {
        std::string origin;
        bool allowed;
    };
    const Case cases[] = {
        {"http://localhost:5173", true},  {"http://127.0.0.1", true},     {"https://[::1]:8443", true},
        {"HTTP://LOCALHOST:3000", true},  {"app://sonvero", true},        {"https://evil.example", false},
        {"http://localhost.evil.example", false}, {"http://127.0.0.1.nip.io", false}, {"null", false},
        {"http://localhost:80/path", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        auto r = app.request("GET", "/health", "", {{"Origin", c.origin}});
        // A refused origin still gets its answer to a plain GET; it is the missing header that
        // makes a browser withhold it from the page.
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Access-Control-Allow-Origin").has_value(), c.allowed);
        if (c.allowed) {
            EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.origin);
            EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "true");
        }
        // The preflight a browser sends before a DELETE. Unlike the plain GET, it is refused
        // outright with a 400 for a foreign origin.
        auto pre = app.request("OPTIONS", "/api/v1/projects/1", "",
                               {{"Origin", c.origin},
                                {"Access-Control-Request-Method", "DELETE"},
                                {"Access-Control-Request-Headers", "content-type, x-custom"}});
        if (c.allowed) {
            EXPECT_EQ(pre.status, 200);
            EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), c.origin);
            EXPECT_NE(pre.header("Access-Control-Allow-Methods").value_or("").find("DELETE"), std::string::npos);
            EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "content-type, x-custom");
        } else {
            EXPECT_EQ(pre.status, 400);
            EXPECT_FALSE(pre.header("Access-Control-Allow-Origin").has_value());
        }
    }
    // Error answers carry the header too, so the front end can read the detail.
    auto r = app.request("GET", "/nowhere", "", {{"Origin", "http://localhost:5173"}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://localhost:5173");
}

TEST(HttpSecurity, HostHeaderMustNameLoopbackWhileListeningOnLoopback) {
    TestApp app;
    const std::pair<std::string, int> cases[] = {
        {"localhost", 200},      {"localhost:8765", 200}, {"127.0.0.1:1234", 200}, {"[::1]:8765", 200},
        {"LocalHost", 200},      {"[::1]", 200},          {"evil.example", 400},   {"evil.example:8765", 400},
        {"127.0.0.1.evil", 400}, {"localhost:abc", 400}, {"127.0.0.2", 400},      {"", 400},
    };
    for (const auto& [host, status] : cases) {
        SCOPED_TRACE(host);
        auto r = app.request("GET", "/health", "", {{"Host", host}});
        EXPECT_EQ(r.status, status);
        if (status == 400) {
            EXPECT_EQ(r.body, R"({"detail":"Invalid host header"})");
        }
    }
}

TEST(HttpSecurity, TheConfiguredLoopbackAddressIsTheServicesOwnHost) {
    TestApp app{[] {
        TestAppOptions o;
        o.server_yaml = "server:\n  host: 127.0.0.2\n  port: 0";
        return o;
    }()};
    // The configuration asks for port 0, so the real port is known only once the application is
    // up, and the cases are built from it.
    const std::string port = std::to_string(app.port());
    struct Case {
        std::string host, origin;
        int status;
    };
    const Case cases[] = {
        {"127.0.0.2:" + port, "", 200},
        {"127.0.0.2", "", 200},
        {"localhost:" + port, "", 200},
        {"127.0.0.3:" + port, "", 400},
        {"127.0.0.2.evil", "", 400},
        // Its origin may write like the other loopback ones (the write reaches routing: no such
        // route); a neighbouring address may not.
        {"127.0.0.2:" + port, "http://127.0.0.2:" + port, 404},
        {"127.0.0.2:" + port, "http://127.0.0.3:" + port, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " from '" + c.origin + "'");
        // Without an origin the case is a plain read; with one it is a write, the kind of request
        // for which a foreign origin is answered 403.
        std::string req = c.origin.empty() ? "GET /health HTTP/1.1\r\n" : "POST /nowhere HTTP/1.1\r\n";
        req += "Host: " + c.host + "\r\nConnection: close\r\n";
        if (!c.origin.empty()) req += "Origin: " + c.origin + "\r\nContent-Length: 0\r\n";
        req += "\r\n";
        auto r = parse_response(raw_exchange(app.port(), req, 5000, "127.0.0.2"));
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 400) {
            EXPECT_EQ(r.body, R"({"detail":"Invalid host header"})");
        }
    }
}

TEST(HttpHead, AnswersLikeGetWithoutTheBody) {
    TestApp app;
    add_probe_routes(app);
    // Any status: a route's own answer, an unknown path, a wrong method, a bad parameter.
    const std::pair<std::string, int> cases[] = {
        {"/health", 200}, {"/probe/items/17", 200}, {"/nowhere", 404}, {"/probe/echo", 405},
        {"/probe/items/abc", 422}, {"/probe/refuse", 400},
    };
    for (const auto& [target, status] : cases) {
        SCOPED_TRACE(target);
        const std::string raw = raw_exchange(
            app.port(), "HEAD " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        const auto head_end = raw.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << raw;
        // The four bytes of the blank line must be the last ones received; anything after them
        // would be a body.
        EXPECT_EQ(raw.size(), head_end + 4) << "a body after the header: " << raw;
        auto r = parse_response(raw);
        EXPECT_EQ(r.status, status);
        // The length is that of the body a GET gets.
        auto get = app.get(target);
        EXPECT_EQ(get.status, status);
        // Content-Length is compared with a real GET of the same target, so it must count the
        // bytes that HEAD leaves out.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(get.body.size()));
    }

    // On a kept-alive connection the next request is read and answered as usual.
    const std::string raw = raw_exchange(app.port(), "HEAD /health HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                                     "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    // Starting at 1 skips the first answer's status line at position 0 and finds the second's.
    const auto second = raw.find("HTTP/1.1 200", 1);
    ASSERT_NE(second, std::string::npos) << raw;
    // The first "healthy" in the whole stream must be the one in the GET answer; a body after the
    // HEAD answer would put one earlier and make the positions differ.
    EXPECT_EQ(raw.find("healthy"), raw.find("healthy", second)) << "the HEAD answer carried a body: " << raw;
    EXPECT_EQ(parse_response(raw.substr(second)).json()["status"], "healthy");
}
