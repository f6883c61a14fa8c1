// The OpenAI client against the fake API: what goes on the wire, what comes back, and the
// error texts the stages' rate-limit test reads.
#include <atomic>
#include <ctime>
#include <optional>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "openai/openai_fixture.hpp"
#include "providers/openai/client.hpp"
#include "providers/provider_errors.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace sonvero {
namespace {

using test::FakeReply;
using test::TEST_API_KEY;

class OpenAIClientTest : public test::OpenAITest {};

// An ordered_json keeps the keys in the order they were added, which lets the first test compare
// the body sent as one exact string; a plain json object would sort them. The non-ASCII letter and
// the quotes show that UTF-8 is sent unescaped while quotes are escaped.
nlohmann::ordered_json sample_body() {
    nlohmann::ordered_json body;
    body["model"] = "m";
    body["input"] = "héllo \"quoted\"";
    body["temperature"] = 0.3;
    return body;
}

TEST_F(OpenAIClientTest, JsonPostSendsTheBodyWithTheKeyAndParsesTheReply) {
    // The reply is queued before the call, so that the fake has an answer ready when the request
    // arrives.
    api.push(FakeReply::json(200, {{"answer", "ok"}}));
    OpenAIClient client(TEST_API_KEY);
    const auto reply = run(client.post_json("chat/completions", sample_body()));
    EXPECT_EQ(reply, nlohmann::json({{"answer", "ok"}}));

    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + TEST_API_KEY);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"model":"m","input":"héllo \"quoted\"","temperature":0.3})");
}

TEST_F(OpenAIClientTest, BinaryRepliesComeBackByteForByte) {
    // The explicit length of 15 keeps the zero bytes. They, and the bytes that are not valid
    // UTF-8, would be lost or changed if the reply were handled as a C string or as JSON text.
    const std::string audio("RIFF\0\0\0\0WAVE\xff\x00\x80", 15);
    api.push(FakeReply::bytes(audio));
    OpenAIClient client(TEST_API_KEY);
    EXPECT_EQ(run(client.post_json_for_bytes("audio/speech", sample_body())), audio);
    EXPECT_EQ(api.requests().at(0).path, "/v1/audio/speech");
}

TEST_F(OpenAIClientTest, MultipartPostSendsTheFieldsInOrderThenTheFile) {
    test::TempDir dir;
    // The content holds a zero byte and a line that looks like a multipart delimiter, so the
    // upload must be sent by length, and the real boundary must not be confused with the data.
    const std::string audio("ID3\x00\x01\xff\r\n--not-a-boundary\r\n", 27);
    const auto file = dir.write("chunk.mp3", audio);
    api.push(FakeReply::json(200, {{"text", "hi"}}));
    OpenAIClient client(TEST_API_KEY);
    std::vector<MultipartField> fields = {{"model", "whisper-1"}, {"response_format", "verbose_json"},
                                          {"language", "zh"}};
    // The third value is the name announced to the server. It differs from chunk.mp3 on disk, so
    // the checks below show that the local file name is not what gets sent.
    MultipartFile upload{"file", file.string(), "audio.mp3", "audio/mpeg"};
    EXPECT_EQ(run(client.post_multipart("audio/transcriptions", fields, upload)), nlohmann::json({{"text", "hi"}}));

    const auto r = api.requests().at(0);
    EXPECT_EQ(r.path, "/v1/audio/transcriptions");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + TEST_API_KEY);
    const auto parts = r.multipart();
    ASSERT_EQ(parts.size(), 4u);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        EXPECT_EQ(parts[i].name, fields[i].name);
        EXPECT_EQ(parts[i].data, fields[i].value);
        EXPECT_EQ(parts[i].filename, std::nullopt);
    }
    EXPECT_EQ(parts[3].name, "file");
    EXPECT_EQ(parts[3].filename, "audio.mp3");
    EXPECT_EQ(parts[3].content_type, "audio/mpeg");
    EXPECT_EQ(parts[3].data, audio);

    // A file that is not there fails before anything is sent.
    upload.path = (dir / "missing.mp3").string();
    // No reply is queued for this call, and the request count stays at 1, which shows that the
    // file is checked before the transfer begins.
    EXPECT_NE(error_of(client.post_multipart("audio/transcriptions", fields, upload)), "no error");
    EXPECT_EQ(api.requests().size(), 1u);
}

// Both 429 rows have the same status, and only the body tells them apart. A rate limit passes or
// is worth a retry, so its status and body are kept; an exhausted quota does not, so it gets the
// fixed message even though that reply carries a Retry-After header.
TEST_F(OpenAIClientTest, ErrorAnswersCarryStatusAndBodyButNeverTheKey) {
    const std::string rate_limited =
        R"({"error":{"message":"Rate limit reached for gpt-4o-mini","type":"requests","code":"rate_limit_exceeded"}})";
    const std::string no_quota =
        R"({"error":{"message":"You exceeded your current quota","type":"insufficient_quota","code":"insufficient_quota"}})";
    struct Case {
        int status;
        std::string body;
        std::string expected;  // empty: "Error code: <status> - <body>"
        std::string retry_after;
    };
    const std::vector<Case> cases = {
        {429, rate_limited, "", ""},
        {500, "oops", "", ""},
        {404, "", "", ""},
        // Refusals no retry mends say what to do about them.
        {401, R"({"error":{"message":"Incorrect API key provided"}})", "The OpenAI API key was refused", ""},
        {429, no_quota, "The OpenAI account has no quota left", "20"},
    };
    OpenAIClient client(TEST_API_KEY);
    for (const auto& c : cases) {
        FakeReply reply;
        reply.status = c.status;
        reply.body = c.body;
        if (!c.retry_after.empty()) reply.headers.emplace_back("Retry-After", c.retry_after);
        api.push(reply);
        const auto error = error_of(client.post_json("chat/completions", sample_body()));
        // An empty body still leaves the separator in place: the 404 row expects "Error code: 404
        // - " with the trailing blank.
        EXPECT_EQ(error, c.expected.empty() ? "Error code: " + std::to_string(c.status) + " - " + c.body : c.expected);
        EXPECT_EQ(error.find(TEST_API_KEY), std::string::npos);
    }
    // Also for a binary request.
    FakeReply limited;
    limited.status = 429;
    limited.body = rate_limited;
    api.push(limited);
    EXPECT_EQ(error_of(client.post_json_for_bytes("audio/speech", sample_body())), "Error code: 429 - " + rate_limited);
}

TEST_F(OpenAIClientTest, ARateLimitCarriesTheWaitTheServerAskedFor) {
    struct Case {
        std::string header;  // empty: none sent
        std::optional<double> seconds;
    };
    // A value that cannot be used as a wait, be it a word, a negative number or a missing header,
    // must not change the kind of error: RateLimited is still thrown, only without seconds, and
    // the caller has to choose its own wait.
    const std::vector<Case> cases = {{"7", 7.0}, {"0.5", 0.5}, {"", std::nullopt}, {"soon", std::nullopt},
                                     {"-3", std::nullopt}};
    OpenAIClient client(TEST_API_KEY);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        FakeReply reply = FakeReply::json(429, {{"error", {{"code", "rate_limit_exceeded"}}}});
        if (!c.header.empty()) reply.headers.emplace_back("Retry-After", c.header);
        api.push(reply);
        try {
            run(client.post_json("chat/completions", sample_body()));
            ADD_FAILURE() << "no error";
        } catch (const RateLimited& e) {
            EXPECT_EQ(e.retry_after_seconds(), c.seconds);
        }
    }
    // An HTTP date: the time until then.
    FakeReply dated = FakeReply::json(429, {{"error", {{"code", "rate_limit_exceeded"}}}});
    char date[64];
    // HTTP dates are in GMT, hence gmtime rather than localtime. The date has whole seconds and
    // some time passes before the client reads it, so the wait comes out a little under 120; the
    // tolerance of 5 s allows for that.
    const std::time_t later = std::time(nullptr) + 120;
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&later));
    dated.headers.emplace_back("Retry-After", date);
    api.push(dated);
    try {
        run(client.post_json("chat/completions", sample_body()));
        ADD_FAILURE() << "no error";
    } catch (const RateLimited& e) {
        ASSERT_TRUE(e.retry_after_seconds());
        EXPECT_NEAR(*e.retry_after_seconds(), 120.0, 5.0);
    }
}

TEST_F(OpenAIClientTest, ReplyThatIsNotJsonFails) {
    api.push(FakeReply::bytes("<html>gateway</html>", "text/html"));
    OpenAIClient client(TEST_API_KEY);
    // A body that does not parse has to surface as an error that says so, instead of reaching the
    // caller as an empty or partial JSON value.
    EXPECT_NE(error_of(client.post_json("chat/completions", sample_body())).find("not JSON"), std::string::npos);
}

TEST_F(OpenAIClientTest, ConnectionFailureGivesCurlsMessage) {
    int closed_port = 0;
    {
        // Letting the system pick the port and then releasing it gives an address that refuses the
        // connection at once, so the test need not wait for a timeout.
        test::FakeOpenAI gone;  // bound and then released: nothing listens there any more
        closed_port = gone.port();
    }
    env.set("OPENAI_BASE_URL", "http://127.0.0.1:" + std::to_string(closed_port) + "/v1");
    OpenAIClient client(TEST_API_KEY);
    const auto error = error_of(client.post_json("chat/completions", sample_body()));
    EXPECT_TRUE(error.starts_with("Connection error: ")) << error;
    // The port can only come from curl's own text, so finding it shows that the detail is passed
    // on behind the prefix.
    EXPECT_NE(error.find(std::to_string(closed_port)), std::string::npos) << error;
    EXPECT_EQ(error.find(TEST_API_KEY), std::string::npos);
}

// The trailing slash is removed, so that joining a relative path such as chat/completions gives
// exactly one slash. A variable set to the empty string counts as unset and selects the default.
TEST_F(OpenAIClientTest, BaseUrlFromTheEnvironmentOrTheDefault) {
    env.set("OPENAI_BASE_URL", "http://127.0.0.1:9/custom/v1/");
    EXPECT_EQ(OpenAIClient("k").base_url(), "http://127.0.0.1:9/custom/v1");
    env.set("OPENAI_BASE_URL", "");
    EXPECT_EQ(OpenAIClient("k").base_url(), "https://api.openai.com/v1");
    env.unset("OPENAI_BASE_URL");
    EXPECT_EQ(OpenAIClient("k").base_url(), "https://api.openai.com/v1");
}

// Client and ticker share one io_context. The reply is held back for 300 ms while the ticker wakes
// about every 10 ms, so a loop that keeps running allows some 30 ticks; asking for only 3 leaves
// room for a slow machine.
TEST_F(OpenAIClientTest, TheLoopKeepsRunningWhileARequestIsInFlight) {
    FakeReply slow = FakeReply::json(200, {{"ok", true}});
    slow.delay = std::chrono::milliseconds(300);
    api.push(slow);
    std::atomic<bool> done = false;
    int ticks = 0;
    // Named: a coroutine lambda must outlive its coroutine.
    auto ticker = [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(io);
        while (!done) {
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(boost::asio::use_awaitable);
            ++ticks;
        }
    };
    boost::asio::co_spawn(io, ticker(), boost::asio::detached);
    OpenAIClient client(TEST_API_KEY);
    auto request = [&]() -> boost::asio::awaitable<nlohmann::json> {
        auto reply = co_await client.post_json("chat/completions", sample_body());
        // Set as soon as the reply is in, because the ticker loops until it sees this and would
        // otherwise keep the context busy for good.
        done = true;
        co_return reply;
    };
    run(request());
    // A context that has stopped returns from run at once until it is restarted. The ticker refers
    // to locals of this test, so it has to finish before they go out of scope.
    io.restart();
    io.run();  // lets the ticker see `done` and finish
    // A request that blocked the loop would leave the ticker at most one tick.
    EXPECT_GE(ticks, 3);
}

TEST_F(OpenAIClientTest, ATrippedTokenAbandonsARequestTheServerNeverAnswers) {
    // The fake holds every request until the test ends; only the token can end the transfer.
    // Shared with the fake's thread, which may wake after this test body has ended.
    struct Hold {
        std::mutex mutex;
        std::condition_variable cv;
        bool released = false;
    };
    auto hold = std::make_shared<Hold>();
    // The handler takes its own shared_ptr by value, which keeps the mutex and the condition
    // variable alive for as long as a server thread may still be waiting on them.
    api.set_handler([hold](const test::FakeRequest&) {
        std::unique_lock lock(hold->mutex);
        hold->cv.wait(lock, [&] { return hold->released; });
        return FakeReply::json(200, {{"late", true}});
    });
    // Releases the held requests however the test ends, including by a failed assertion or an
    // exception; without it the fake's threads would wait for good. The flag is set under the
    // mutex so that a waiter cannot miss it between its check and its sleep, and the lock is given
    // up before notifying so that the woken thread can take it straight away.
    struct Release {
        std::shared_ptr<Hold> hold;
        ~Release() {
            {
                std::lock_guard lock(hold->mutex);
                hold->released = true;
            }
            hold->cv.notify_all();
        }
    } release{hold};

    OpenAIClient client(TEST_API_KEY);
    struct Case {
        const char* name;
        std::function<boost::asio::awaitable<void>(AbortToken)> call;
    };
    // The lambdas are coroutines that reach the client through their captures, so they must
    // outlive the calls. Keeping them in this vector does that, since run returns before the
    // vector is destroyed.
    const std::vector<Case> cases{
        {"json", [&](AbortToken t) -> boost::asio::awaitable<void> {
             co_await client.post_json("chat/completions", sample_body(), std::move(t));
         }},
        {"bytes", [&](AbortToken t) -> boost::asio::awaitable<void> {
             co_await client.post_json_for_bytes("audio/speech", sample_body(), std::move(t));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A token stays tripped, so each case needs a new one; reusing the first would abort the
        // second case before it sent anything.
        AbortToken token = AbortToken::create();
        // Requests from earlier cases remain in the list, so the tripper waits for growth beyond
        // this count rather than for a fixed number.
        const std::size_t before = api.requests().size();
        // Tripped once the request has reached the server, from another thread as a cancel would.
        std::thread tripper([&] {
            // The wait is bounded, and the token is tripped even if no request shows up within 20
            // s, so a fault elsewhere cannot leave run blocked for good.
            test::wait_until([&] { return api.requests().size() > before; }, std::chrono::seconds(20));
            token.trip();
        });
        std::string failure = "no error";
        try {
            run(c.call(token));
        } catch (const OperationAborted&) {
            failure = "aborted";
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // Both handlers above end normally, so the join is reached whether the call succeeds, is
        // aborted or fails otherwise. Destroying a thread that has not been joined would terminate
        // the program, and this one refers to locals of the loop body.
        tripper.join();
        EXPECT_EQ(failure, "aborted");
    }

    // A token tripped beforehand sends nothing at all.
    AbortToken tripped = AbortToken::create();
    tripped.trip();
    const std::size_t before = api.requests().size();
    EXPECT_THROW(run(client.post_json("chat/completions", sample_body(), tripped)), OperationAborted);
    EXPECT_EQ(api.requests().size(), before);
}

}  // namespace
}  // namespace sonvero
