// Requests a hostile client or web page would send: each gets a status and a JSON detail,
// changes nothing it may not, and leaves the service serving.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "http/server.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"
#include "support/media_files.hpp"
#include "support/test_app.hpp"

using namespace sonvero;
using namespace sonvero::test;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Repeats the opening bracket, then inner, then the closing one: nested('[', ']', 2) gives [[1]].
// With '{' no keys are written, so deep_objects is the one to use when the nested text must be
// valid JSON.
std::string nested(char open, char close, int depth, const std::string& inner = "1") {
    return std::string(depth, open) + inner + std::string(depth, close);
}

// Each level is a one-key object, so the text is valid JSON at any depth: deep_objects(2) gives
// {"a":{"a":1}}. The innermost number adds no level, which lets the tests sit exactly on the
// limit: 64 is accepted by the parser and 65 is refused.
std::string deep_objects(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += R"({"a":)";
    s += "1";
    s += std::string(depth, '}');
    return s;
}

// A project with two segments, made through the storage layer.
struct Hostile : ::testing::Test {
    // Declared first because members are initialised in order and video below calls app.dir().
    // Port 0 lets the system pick a free port, which the raw socket tests read back with
    // app.port(). The configured origin is the one the cross-origin test expects to pass.
    TestApp app{[] {
        TestAppOptions o;
        o.server_yaml = "server:\n  host: 127.0.0.1\n  port: 0\n  cors_origins: [\"app://sonvero\"]";
        return o;
    }()};
    fs::path video = app.dir() / "clip.mp4";
    std::int64_t project_id = 0;

    // The project is created over HTTP, so its id comes from the answer, while the segments are
    // inserted directly. A failed ASSERT here is fatal, and gtest then skips the test body, so no
    // test runs with project_id still 0.
    void SetUp() override {
        make_video(video, 0.5, false);
        auto r = app.post("/api/v1/projects", Json{{"video_path", video.string()}}.dump());
        ASSERT_EQ(r.status, 201) << r.body;
        project_id = r.json()["id"].get<std::int64_t>();
        app.on_loop([&] {
            Session s = get_db();
            WriteTransaction tx(s);
            for (int i = 0; i < 2; ++i) {
                Segment seg;
                seg.project_id = project_id;
                // Gives the ranges 0.0 to 1.5 and 2.0 to 3.5, which are in order and do not
                // overlap.
                seg.start_time = i * 2.0;
                seg.end_time = i * 2.0 + 1.5;
                seg.original_text = "line " + std::to_string(i);
                insert_segment(tx, seg);
            }
            tx.commit();
            return 0;
        });
    }

    std::string project_path() const { return "/api/v1/projects/" + std::to_string(project_id); }
    // Reads the project back through the API, so the tests judge a refused write by what a client
    // would see afterwards.
    std::size_t segment_count() { return app.get(project_path()).json()["segments"].size(); }
};

}  // namespace

// The order matters. The refused writes run first and the counts are checked against the untouched
// fixture; only then do the allowed requests add projects and empty the segments.
TEST_F(Hostile, CrossOriginWritesAreRefusedBeforeRouting) {
    const std::string refused = R"({"detail":"Cross-origin request refused"})";
    // refuse selects how strict the check is: an exact 403 with the fixed body, or just any status
    // other than 403.
    struct Case {
        std::string method, target, origin, content_type;
        bool refuse;
    };
    const std::string reset = project_path() + "/segments/reset";
    // A page can send these three content types in a cross-origin POST without a preflight, so the
    // refusal has to come from the request itself. The localhost.evil.example row fails if
    // loopback origins are matched by prefix instead of by whole host name.
    const Case cases[] = {
        {"POST", reset, "https://evil.example", "text/plain", true},
        {"POST", reset, "null", "application/x-www-form-urlencoded", true},
        {"POST", reset, "", "multipart/form-data; boundary=x", true},  // an empty Origin is not an allowed one
        {"POST", reset, "http://localhost.evil.example", "text/plain", true},
        {"DELETE", project_path(), "https://evil.example", "text/plain", true},
        {"PUT", project_path(), "https://evil.example", "text/plain", true},
        {"PATCH", project_path(), "https://evil.example", "text/plain", true},
        {"POST", "/nowhere", "https://evil.example", "text/plain", true},  // before routing
        {"GET", project_path(), "https://evil.example", "", false},
        {"HEAD", project_path(), "https://evil.example", "", false},
        {"OPTIONS", project_path(), "https://evil.example", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " from '" + c.origin + "'");
        // The header is sent even when the value is empty. That differs from sending no Origin at
        // all, which is allowed further down.
        Headers h{{"Origin", c.origin}};
        if (!c.content_type.empty()) h.emplace_back("Content-Type", c.content_type);
        std::string body = c.method == "GET" || c.method == "HEAD" || c.method == "OPTIONS" ? "" : "{}";
        auto r = app.request(c.method, c.target, body, h);
        if (c.refuse) {
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(r.body, refused);
        } else {
            // The methods that only read answer in different ways, so the one thing they must
            // share is not being refused.
            EXPECT_NE(r.status, 403);
        }
        // Applies to the answered reads as well: without this header a browser does not let the
        // calling page read the response.
        EXPECT_FALSE(r.header("Access-Control-Allow-Origin").has_value());
    }
    EXPECT_EQ(segment_count(), 2u) << "a refused write changed the project";
    // Has to come before the loop below, which adds three more projects.
    EXPECT_EQ(app.get("/api/v1/projects").json().size(), 1u);

    // No Origin (the desktop front end, curl), a loopback origin and a configured one pass.
    const Headers allowed[] = {{}, {{"Origin", "http://localhost:5173"}}, {{"Origin", "app://sonvero"}}};
    for (const auto& h : allowed) {
        // The same video path is posted each time and must give 201 each time, so a repeated path
        // is no conflict and any failure here points to the origin.
        auto r = app.request("POST", "/api/v1/projects", Json{{"video_path", video.string()}}.dump(), h);
        EXPECT_EQ(r.status, 201) << r.body;
    }
    // This is the request refused above, now from a loopback origin on a port that is not
    // configured. The count going from 2 to 0 shows that the earlier attempts would have done
    // damage had they been let through.
    EXPECT_EQ(app.request("POST", reset, "", {{"Origin", "http://127.0.0.1:3000"}}).status, 200);
    EXPECT_EQ(segment_count(), 0u);
}

TEST(HostileConfig, NullOriginPassesOnlyWhenListed) {
    TestAppOptions o;
    // The inner quotes make YAML read the text "null", which is what browsers send for an opaque
    // origin, and not an empty value.
    o.server_yaml = "server:\n  host: 127.0.0.1\n  port: 0\n  cors_origins: [\"null\"]";
    TestApp app(o);
    // The empty object lacks video_path, so a request that gets past the origin check stops at
    // validation and creates nothing.
    auto r = app.request("POST", "/api/v1/projects", "{}", {{"Origin", "null"}});
    EXPECT_EQ(r.status, 422) << r.body;  // validated, not refused
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "null");
}

TEST_F(Hostile, RequestsWithBadParametersOrBodiesGetAnAnswer) {
    const std::string pid = std::to_string(project_id);
    const std::string not_unicode =
        R"("msg":"Input should be a valid string, unable to parse raw data as a unicode string")";
    // expected is searched for inside the body, so a row can give the whole JSON or just the
    // fragment that matters.
    struct Case {
        std::string method, target, body;
        int status;
        std::string expected;  // the body, or a part of it
    };
    // The escapes cover different ways to break UTF-8: FF never occurs in it, C0 AF is an overlong
    // slash, ED A0 80 encodes a surrogate, and E2 82 is a three-byte character cut short. When a
    // query name itself cannot be decoded, loc stops at "query". The source_language row puts 65
    // arrays inside an object, so it is 66 levels deep. The rows with 100000 and 300000 brackets
    // would exhaust the stack of a parser that recursed without a limit.
    const Case cases[] = {
        {"GET", "/api/v1/projects/%FF", "", 422,
         R"({"detail":[{"type":"string_unicode","loc":["path","project_id"],)" + not_unicode + "}]}"},
        {"GET", "/api/v1/projects?skip=%FF", "", 422,
         R"({"detail":[{"type":"string_unicode","loc":["query","skip"],)" + not_unicode + "}]}"},
        {"GET", "/api/v1/projects?%C0%AF=1", "", 422,
         R"({"detail":[{"type":"string_unicode","loc":["query"],)" + not_unicode + "}]}"},
        {"GET", "/api/v1/segments/project/%ED%A0%80", "", 422, R"("loc":["path","project_id"])"},
        {"GET", "/api/v1/projects/" + pid + "?x=%E2%82", "", 422, R"("loc":["query","x"])"},
        {"POST", "/api/v1/projects", nested('[', ']', 100000), 422,
         R"({"detail":[{"type":"json_invalid","loc":["body"],"msg":"JSON nested deeper than 64 levels"}]})"},
        {"POST", "/api/v1/projects", deep_objects(65), 422, R"("type":"json_invalid")"},
        {"PUT", "/api/v1/projects/" + pid, R"({"source_language": )" + nested('[', ']', 65) + "}", 422,
         R"("type":"json_invalid")"},
        {"POST", "/api/v1/segments/batch-update-original", nested('{', '}', 300000, ""), 422,
         R"("type":"json_invalid")"},
    };
    // Just inside the limits: answered as before.
    const Case boundaries[] = {
        {"GET", "/nowhere/%FF", "", 404, R"({"detail":"Not Found"})"},
        {"GET", "/api/v1/projects?skip=%C3%A9", "", 422, R"("type":"int_parsing")"},  // UTF-8, not a number
        // Brackets inside strings are text, not nesting.
        {"PUT", "/api/v1/projects/" + pid, R"({"status": ")" + std::string(1000, '[') + R"(\"[["})", 200,
         R"("status":"[[[[)"},
        {"POST", "/api/v1/projects", deep_objects(64), 422, R"("type":"missing")"},  // reaches validation
    };
    auto check = [&](const Case& c) {
        // Bodies here reach 600000 characters, so the trace keeps only the first 60.
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 60));
        auto r = app.request(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.body.find(c.expected), std::string::npos) << r.body;
    };
    for (const auto& c : cases) check(c);
    // These pin the limits from the accepted side. An undecodable byte under an unknown path is
    // still a plain 404, and 64 levels get as far as the missing field error.
    for (const auto& c : boundaries) check(c);
    EXPECT_EQ(app.get("/health").status, 200);
}

TEST_F(Hostile, PipelinedRequestsBehindAnUndecodablePathAreServed) {
    // The bad byte spoils the path but not the framing: the server still knows where this request
    // ends, so it can answer 422 and go on to the next one on the same connection.
    const std::string bad = "GET /api/v1/projects/%FF HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const std::string last = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    std::string raw = raw_exchange(app.port(), bad + bad + last);
    auto first = raw.find("HTTP/1.1 422");
    ASSERT_NE(first, std::string::npos) << raw;
    // Each search starts after the previous match, so the test also proves the order of the
    // answers: 422, 422, then 200.
    auto second = raw.find("HTTP/1.1 422", first + 1);
    ASSERT_NE(second, std::string::npos) << raw;
    EXPECT_NE(raw.find("HTTP/1.1 200", second), std::string::npos) << raw;
}

TEST_F(Hostile, MalformedFramingIsAnsweredThenClosed) {
    const std::string host = "Host: localhost\r\n";
    struct Case {
        std::string name, bytes;
        int status;
        std::string detail;
    };
    const std::string malformed = R"({"detail":"Malformed request"})";
    // In most rows the end of the request is in doubt, so the bytes after it cannot be trusted to
    // start a new one. In "two lengths" the body is {} by the first header, but {}G by the second,
    // which takes the G of the GET that follows. In the chunked rows a length of 7 would cover
    // 2\r\n{}\r\n and leave 0\r\n\r\n to be read as the next request. Repeated lengths are refused
    // even when they agree.
    const Case cases[] = {
        {"bad length", "POST /api/v1/projects HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\n{}", 400, malformed},
        {"negative length", "POST /api/v1/projects HTTP/1.1\r\n" + host + "Content-Length: -2\r\n\r\n{}", 400,
         malformed},
        {"two lengths", "POST /api/v1/projects HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
         400, malformed},
        {"same length twice",
         "POST /api/v1/projects HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400,
         malformed},
        {"length list", "POST /api/v1/projects HTTP/1.1\r\n" + host + "Content-Length: 2, 2\r\n\r\n{}", 400, malformed},
        {"length then chunked",
         "POST /api/v1/projects HTTP/1.1\r\n" + host +
             "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         400, malformed},
        {"chunked then length",
         "POST /api/v1/projects HTTP/1.1\r\n" + host +
             "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         400, malformed},
        {"unknown coding", "POST /api/v1/projects HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", 400,
         malformed},
        {"bad chunk", "POST /api/v1/projects HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
         malformed},
        {"NUL in a header", "GET /health HTTP/1.1\r\n" + host + "X-A: a" + std::string(1, '\0') + "b\r\n\r\n", 400,
         malformed},
        {"bad request line", "GARBAGE\r\n\r\n", 400, malformed},
        {"no target", "GET  HTTP/1.1\r\n" + host + "\r\n", 400, malformed},
        {"HTTP/2.0", "GET /health HTTP/2.0\r\n" + host + "\r\n", 505, R"({"detail":"HTTP version not supported"})"},
        {"HTTP/0.9", "GET /health HTTP/0.9\r\n" + host + "\r\n", 505, R"({"detail":"HTTP version not supported"})"},
        {"100 KB header", "GET /health HTTP/1.1\r\n" + host + "X-Pad: " + std::string(100 * 1024, 'a') + "\r\n\r\n",
         431, R"({"detail":"Request header fields too large"})"},
        {"many small headers",
         [&] {
             std::string s = "GET /health HTTP/1.1\r\n" + host;
             // No line is longer than 50 bytes, yet together they come to nearly 99000, so this
             // row fails unless the limit applies to the header as a whole.
             for (int i = 0; i < 2000; ++i) s += "X-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
             return s + "\r\n";
         }(),
         431, R"({"detail":"Request header fields too large"})"},
        // One Host in HTTP/1.1, at most one in HTTP/1.0.
        {"no Host", "POST /api/v1/projects HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 400,
         R"({"detail":"Missing Host header"})"},
        {"two Hosts", "GET /health HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", 400,
         R"({"detail":"More than one Host header"})"},
        {"same Host twice", "DELETE " + project_path() + " HTTP/1.1\r\n" + host + host + "\r\n", 400,
         R"({"detail":"More than one Host header"})"},
        {"two Hosts in HTTP/1.0", "GET /health HTTP/1.0\r\n" + host + host + "\r\n", 400,
         R"({"detail":"More than one Host header"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A request that would be fine follows on the same connection: it must not be served.
        std::string raw = raw_exchange(app.port(), c.bytes + "GET /health HTTP/1.1\r\n" + host + "\r\n");
        ASSERT_FALSE(raw.empty()) << "no answer";
        auto r = parse_response(raw);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.detail);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Connection"), "close");
        // The search starts at 1 to step over the status line of the first answer. Any later match
        // would be an answer to the GET that was appended.
        EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << "served after a framing error";
    }
    // Some rows would change data if they were carried out, such as the DELETE with two Host
    // headers, so the project and its segments are counted again.
    EXPECT_EQ(segment_count(), 2u);
    EXPECT_EQ(app.get("/api/v1/projects").json().size(), 1u);

    // HTTP/1.0 had no Host header.
    EXPECT_EQ(parse_response(raw_exchange(app.port(), "GET /health HTTP/1.0\r\n\r\n")).status, 200);

    // Just under the header limit is still read.
    std::string big = "GET /health HTTP/1.1\r\n" + host + "X-Pad: " + std::string(60 * 1024, 'a') +
                      "\r\nConnection: close\r\n\r\n";
    // With the 100 KB row above, this brackets the limit: 60 KiB of padding passes and 100 KiB
    // does not.
    EXPECT_EQ(parse_response(raw_exchange(app.port(), big)).status, 200);
}

// ---- connection time-outs, with a server of short time-outs ----

namespace {

// Returns a connected blocking socket that the caller must close, or -1 with nothing left open.
int connect_to(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return; otherwise SIGPIPE would end the whole test
        // process. The failure is not reported here, and callers notice it when they read.
        auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Reads until the peer closes (true) or nothing arrives for wait_ms (false).
bool read_until_closed(int fd, int wait_ms, std::string* out = nullptr) {
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The wait starts again after every chunk, so wait_ms limits silence and not the total
        // time. A poll error also counts as not closed.
        if (::poll(&p, 1, wait_ms) <= 0) return false;
        auto n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative value an error such as a reset; both count as
        // closed by the peer.
        if (n <= 0) return true;
        if (out) out->append(buf, static_cast<std::size_t>(n));
    }
}

// Reads one whole answer to a GET (no body beyond Content-Length).
std::string read_answer(int fd) {
    // Used where the connection stays open after the answer, so reading until close would hang. If
    // the peer closes or stays silent for 10 s, whatever has arrived is returned; an empty string
    // therefore means there was no answer at all.
    std::string out;
    char buf[4096];
    for (;;) {
        auto head = out.find("\r\n\r\n");
        if (head != std::string::npos) {
            auto r = parse_response(out);
            if (out.size() >= head + 4 + r.body.size()) return out;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return out;
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

struct ShortTimeoutServer {
    // The order of these members matters: the dispatcher is built from router, and the server from
    // ioc and dispatcher, so each must exist before the next. Destruction runs the other way
    // round.
    boost::asio::io_context ioc{1};
    http::Router router;
    http::Dispatcher dispatcher{router, http::CorsPolicy{}};
    http::Server server;
    unsigned short port;
    std::thread thread;

    ShortTimeoutServer()
        : server(ioc, dispatcher, [] {
              http::ServerOptions o;
              o.port = 0;
              // The two time-outs are far apart so that the moment a connection closes shows which
              // of them applied.
              o.read_timeout = std::chrono::seconds(1);
              o.idle_timeout = std::chrono::seconds(60);
              return o;
          }()) {
        router.add("GET", "/ping", [](http::Request&) -> boost::asio::awaitable<http::Response> {
            co_return http::Response::json(http::Json::object());
        });
        // The port is known and the socket is listening before the constructor returns, so a test
        // may connect at once, even if the thread has not reached run() yet.
        port = server.listen();
        server.start();
        thread = std::thread([this] {
            // Keeps run() from returning whenever there is nothing to do. The guard lives as long
            // as the thread function, so the destructor has to end the loop with ioc.stop().
            auto guard = boost::asio::make_work_guard(ioc);
            ioc.run();
        });
    }
    ~ShortTimeoutServer() {
        // server.stop() is posted so that it runs on the loop's own thread. The wait is required
        // because the handler refers to this local promise, and because stopping the loop first
        // could leave the handler unrun. The join must come last, before the members the thread
        // uses are destroyed.
        std::promise<void> stopped;
        boost::asio::post(ioc, [&] {
            server.stop();
            stopped.set_value();
        });
        stopped.get_future().wait();
        ioc.stop();
        thread.join();
    }
};

}  // namespace

TEST(HttpTimeouts, AStartedRequestGetsTheReadTimeoutNotTheIdleOne) {
    ShortTimeoutServer s;
    // A new connection that sends nothing, and one that sends half a header: both are closed
    // after the read time-out (1 s here), long before the idle time-out (60 s).
    for (const std::string& partial : {std::string(), std::string("GET /ping HTTP/1.1\r\nHost: loc")}) {
        SCOPED_TRACE("sent '" + partial + "'");
        int fd = connect_to(s.port);
        ASSERT_GE(fd, 0);
        send_all(fd, partial);
        // 20 s is well above the 1 s read time-out and well below the 60 s idle one, so true can
        // only mean that the shorter one closed the connection.
        EXPECT_TRUE(read_until_closed(fd, 20000));
        ::close(fd);
    }
}

TEST(HttpTimeouts, AKeptAliveConnectionWaitsTheIdleTimeoutForTheNextRequest) {
    ShortTimeoutServer s;
    int fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    const std::string get = "GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // The first exchange has to finish before the pause, because the idle time-out covers the wait
    // after an answered request and not a fresh connection.
    send_all(fd, get);
    EXPECT_EQ(parse_response(read_answer(fd)).status, 200);
    // Longer than the read time-out, far shorter than the idle one.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    send_all(fd, get);
    auto second = read_answer(fd);
    ASSERT_FALSE(second.empty()) << "closed while idle";
    EXPECT_EQ(parse_response(second).status, 200);
    ::close(fd);
}

// ---- descriptor exhaustion ----

namespace {

// Lowers the descriptor limit to what is open now and fills it; restores both on destruction.
class DescriptorExhaustion {
public:
    DescriptorExhaustion() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // open returns the lowest free number, so every descriptor below base is in use at that
        // moment. The limit is one above the highest number allowed: with 0 to 11 open, base is 12
        // and the limit becomes 13, which leaves no room. Descriptors already open keep working.
        int base = ::open("/dev/null", O_RDONLY);
        if (base < 0) return;
        held_.push_back(base);
        // Only the soft limit is changed. The hard one stays as it was, so the old value can be
        // restored without privileges.
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(base + 1);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            // Takes any number below the limit that another thread has freed since base was
            // opened, and its failure proves that none is left.
            int fd = ::dup(base);
            if (fd < 0) break;
            held_.push_back(fd);
        }
        // Read straight after the failed dup, before another call can change errno. EMFILE tells
        // the process limit apart from other failures.
        exhausted_ = errno == EMFILE;
    }
    ~DescriptorExhaustion() { release(); }
    bool exhausted() const { return exhausted_; }
    // May run more than once: the list is emptied after closing, so no descriptor is closed twice,
    // and setting the saved limit again changes nothing.
    void release() {
        for (int fd : held_) ::close(fd);
        held_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
    bool exhausted_ = false;
};

std::size_t count_occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Moves on by one character, so overlapping matches count too: "aa" occurs twice in "aaa".
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

}  // namespace

TEST(HttpAccept, OutOfDescriptorsBacksOffAndRecovers) {
    // The service runs in this process, so the lowered limit applies to it as well as to the test.
    // That is also why the client socket must be opened before the limit drops.
    TestApp app;
    // The client is connected (the kernel completes the handshake) before the service runs out.
    int client = connect_to(app.port());
    ASSERT_GE(client, 0);
    send_all(client, "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    {
        DescriptorExhaustion full;
        ASSERT_TRUE(full.exhausted());
        // Long enough for several attempts to fail. The end of the block then frees the
        // descriptors and restores the limit, even if the ASSERT above leaves early.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    std::string answer;
    // The request asks for Connection: close, so the server ends the connection after answering
    // and the whole answer is collected.
    EXPECT_TRUE(read_until_closed(client, 10000, &answer));
    ::close(client);
    EXPECT_EQ(parse_response(answer).status, 200) << "the waiting connection is served once descriptors are free";

    // Without a pause between attempts this is thousands of lines; with 50 ms doubling, a handful.
    auto log = app.read_log();
    auto failures = count_occurrences(log, "Accept failed");
    EXPECT_GE(failures, 1u);
    // If the pauses double from 50 ms without a cap, attempts fall at about 0, 50, 150, 350 and
    // 750 ms, and the next at 1550 ms comes after the release. That makes about five failures, and
    // 20 leaves room for timing differences.
    EXPECT_LE(failures, 20u);
    // This is the system's text for EMFILE, so it ties the logged failures to the descriptor limit
    // and not to some other accept error.
    EXPECT_NE(log.find("Too many open files"), std::string::npos);
}
