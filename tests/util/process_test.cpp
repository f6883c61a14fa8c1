// run_process and its blocking form: outputs, exit codes, programs that cannot be started,
// full pipes, streamed input and output.
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <future>
#include <thread>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "support/run_async.hpp"
#include "util/process.hpp"

using namespace sonvero;
using sonvero::test::run_on;

namespace {

ProcessResult run(std::vector<std::string> args) {
    boost::asio::io_context io;
    return run_on(io, run_process(std::move(args)));
}

// Puts a pipe holding one line on this process's standard input, as a front end that leaves a
// pipe there would; the original input comes back at the end of the scope.
class StdinWithPendingLine {
public:
    explicit StdinWithPendingLine(const std::string& line) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        const std::string text = line + "\n";
        if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("write failed");
        ::close(fds[1]);
        saved_ = ::dup(0);
        ::dup2(fds[0], 0);
        ::close(fds[0]);
    }
    ~StdinWithPendingLine() {
        ::dup2(saved_, 0);
        ::close(saved_);
    }
    StdinWithPendingLine(const StdinWithPendingLine&) = delete;
    StdinWithPendingLine& operator=(const StdinWithPendingLine&) = delete;

private:
    int saved_ = -1;
};

// Children of this process whose command line starts with `cmdline` (NUL-separated), and
// zombies of that program.
int children_running(std::string_view cmdline) {
    const std::string program(cmdline.substr(0, cmdline.find('\0')));
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = text.substr(open + 1, close - open - 1);
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid != ::getpid()) continue;
        std::ifstream cmd(entry.path() / "cmdline");
        std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        // A zombie has no command line left, only its program's name.
        if (state == "Z" ? comm == program : args.rfind(std::string(cmdline), 0) == 0) ++count;
    }
    return count;
}

}  // namespace

TEST(RunProcess, CapturesBothOutputsAndReturnsAFailingExitCode) {
    auto r = run({"sh", "-c", "printf 'to out'; printf 'to err' >&2; exit 3"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.stdout_text, "to out");
    EXPECT_EQ(r.stderr_text, "to err");

    auto ok = run({"true"});
    EXPECT_EQ(ok.exit_code, 0);
    EXPECT_EQ(ok.stdout_text, "");
}

TEST(RunProcess, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    auto r = run({"printf", "%s|", "two words", "$HOME", "a;b", ""});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text, "two words|$HOME|a;b||");
}

TEST(RunProcess, ASignalEndingTheChildIsANegativeExitCode) {
    auto r = run({"sh", "-c", "kill -9 $$"});
    EXPECT_EQ(r.exit_code, -9);
}

TEST(RunProcess, LargeOutputsOnBothPipesDoNotDeadlock) {
    // Far beyond a pipe's buffer on each stream, written in an order that blocks a reader that
    // drains one stream before the other.
    auto r = run({"sh", "-c",
                  "head -c 1000000 /dev/zero >&2; head -c 1500000 /dev/zero; head -c 500000 /dev/zero >&2; exit 1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stdout_text.size(), 1500000u);
    EXPECT_EQ(r.stderr_text.size(), 1500000u);
    EXPECT_EQ(r.stdout_text.find_first_not_of('\0'), std::string::npos);
}

TEST(RunProcess, AProgramThatCannotBeStartedThrowsTheSystemReason) {
    struct Case {
        std::string program;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"sonvero-no-such-program", "No such file or directory"},
        {"/nonexistent/dir/program", "No such file or directory"},
        {"/etc/passwd", "Permission denied"},  // exists, not executable
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        try {
            run({c.program, "--version"});
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot run '" + c.program + "': " + c.reason);
        }
    }
}

TEST(RunProcess, ChildrenRunConcurrentlyOnOneLoop) {
    boost::asio::io_context io;
    std::vector<std::string> finished;
    auto run_named = [&](std::string name, std::vector<std::string> args) -> boost::asio::awaitable<void> {
        auto r = co_await run_process(std::move(args));
        finished.push_back(name + ":" + r.stdout_text);
    };
    std::vector<std::string> slow = {"sh", "-c", "sleep 0.5; printf slow"};
    std::vector<std::string> fast = {"sh", "-c", "printf fast"};
    auto a = boost::asio::co_spawn(io, run_named("a", slow), boost::asio::use_future);
    auto b = boost::asio::co_spawn(io, run_named("b", fast), boost::asio::use_future);
    io.run_for(std::chrono::seconds(60));
    a.get();
    b.get();
    EXPECT_EQ(finished, (std::vector<std::string>{"b:fast", "a:slow"}));
}

TEST(RunProcess, ChildrenNeverReadTheServicesStandardInput) {
    // A stray "q" on the service's input would stop an ffmpeg mid-render.
    StdinWithPendingLine stdin_pipe("q");
    const std::string script = "read x; printf '[%s]' \"$x\"; readlink /proc/$$/fd/0";
    struct Case {
        const char* form;
        ProcessResult result;
    };
    const std::vector<Case> cases = {
        {"async", run({"sh", "-c", script})},
        {"blocking", run_process_blocking({"sh", "-c", script})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        EXPECT_EQ(c.result.stdout_text, "[]/dev/null\n");
    }
}

namespace {

// Set while a test watches for forked copies of this process.
std::atomic<bool> fail_forked_children{false};

void exit_if_watched() {
    if (fail_forked_children) ::_exit(97);
}

}  // namespace

TEST(RunProcess, ChildrenAreNotForkedCopiesOfTheServiceAndInheritNoDescriptors) {
    // A forked copy of a threaded process can find a lock that another thread held at the fork
    // (the allocator's, under the sanitizers) and wait for it forever before it reaches exec.
    // A fork runs the child's at-fork handlers; a spawn runs nothing of ours.
    static const int registered = ::pthread_atfork(nullptr, nullptr, exit_if_watched);
    ASSERT_EQ(registered, 0);
    // Libraries open descriptors without close-on-exec (listening sockets among them).
    const int inheritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 3);
    fail_forked_children = true;
    // Only builtins: a pipeline would hold its own pipe open in the shell while the lister runs.
    const std::vector<std::string> list_fds = {
        "sh", "-c",
        "i=3; while [ $i -lt 1024 ]; do [ -e /proc/$$/fd/$i ] && printf '%s ' $i; i=$((i+1)); done; "
        "printf end"};
    const std::vector<std::pair<const char*, ProcessResult>> cases = {
        {"async", run(list_fds)},
        {"blocking", run_process_blocking(list_fds)},
    };
    fail_forked_children = false;
    ::close(inheritable);
    for (const auto& [form, result] : cases) {
        SCOPED_TRACE(form);
        EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
        EXPECT_EQ(result.stdout_text, "end");
    }
}

// --- the blocking form for worker threads ---

TEST(RunProcessBlocking, StreamsMegabytesThroughStandardInputAndOutput) {
    // More than both pipe buffers in each direction: feeding and draining must overlap.
    const std::size_t total = 3 << 20;
    std::size_t fed = 0;
    std::string received;
    ProcessStreams streams;
    streams.stdin_source = [&](char* buffer, std::size_t capacity) {
        const std::size_t n = std::min(capacity, total - fed);
        for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>((fed + i) % 251);
        fed += n;
        return n;
    };
    streams.stdout_sink = [&](std::string_view chunk) { received.append(chunk); };
    const ProcessResult r = run_process_blocking({"sh", "-c", "cat; printf done >&2"}, streams);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stderr_text, "done");
    ASSERT_EQ(received.size(), total);
    bool same = true;
    for (std::size_t i = 0; i < total && same; ++i) same = received[i] == static_cast<char>(i % 251);
    EXPECT_TRUE(same);
}

TEST(RunProcessBlocking, AChildThatStopsReadingEndsTheInputWithoutKillingUs) {
    // Without a guard the write into the closed pipe raises SIGPIPE and ends the test process.
    ProcessStreams streams;
    std::size_t calls = 0;
    streams.stdin_source = [&](char* buffer, std::size_t capacity) {
        ++calls;
        std::fill(buffer, buffer + capacity, 'x');
        return calls < 1000 ? capacity : 0;
    };
    const ProcessResult r = run_process_blocking({"sh", "-c", "head -c 10 >/dev/null; exit 4"}, streams);
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_LT(calls, 1000u);
}

TEST(RunProcessBlocking, WithoutStreamsOutputsAreCollectedAndInputIsEmpty) {
    const ProcessResult r = run_process_blocking({"sh", "-c", "wc -c; printf oops >&2; exit 2"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.stdout_text, "0\n");
    EXPECT_EQ(r.stderr_text, "oops");
}

TEST(RunProcessBlocking, AFailingSinkKillsTheChildAndPassesTheFailureOn) {
    ProcessStreams streams;
    streams.stdout_sink = [](std::string_view) { throw std::runtime_error("out of room"); };
    // `yes` never ends by itself: returning at all shows the child was stopped.
    EXPECT_THROW(
        {
            try {
                run_process_blocking({"yes"}, streams);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "out of room");
                throw;
            }
        },
        std::runtime_error);
}

TEST(RunProcessBlocking, AProgramThatCannotBeStartedThrowsTheSystemReason) {
    try {
        run_process_blocking({"sonvero-no-such-program"});
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_STREQ(e.what(), "Cannot run 'sonvero-no-such-program': No such file or directory");
    }
}

// ---- abort tokens ----

TEST(AbortToken, CallbacksRunOnceAtTripOrAtOnceWhenAlreadyTripped) {
    AbortToken never;
    EXPECT_FALSE(never.can_trip());
    never.trip();
    EXPECT_FALSE(never.tripped());

    AbortToken token = AbortToken::create();
    const AbortToken copy = token;
    int kept = 0, dropped = 0;
    auto keep = copy.on_trip([&] { ++kept; });
    {
        auto gone = copy.on_trip([&] { ++dropped; });
    }
    EXPECT_FALSE(copy.tripped());
    token.trip();
    token.trip();
    EXPECT_TRUE(copy.tripped());
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);
    EXPECT_THROW(copy.throw_if_tripped(), OperationAborted);

    int late = 0;
    auto after = token.on_trip([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(RunProcess, ATrippedTokenKillsTheChildAndReapsIt) {
    // The limit is a hang guard: a child that is not killed outlives it.
    const auto limit = std::chrono::seconds(20);
    {
        SCOPED_TRACE("on the loop, tripped by the loop");
        boost::asio::io_context io;
        AbortToken token = AbortToken::create();
        boost::asio::steady_timer timer(io, std::chrono::milliseconds(200));
        timer.async_wait([token](const boost::system::error_code&) { token.trip(); });
        std::vector<std::string> args{"sleep", "30"};
        EXPECT_THROW(run_on(io, run_process(args, token), limit), OperationAborted);
    }
    {
        SCOPED_TRACE("blocking, tripped from another thread");
        AbortToken token = AbortToken::create();
        std::thread tripper([token] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            token.trip();
        });
        auto blocked = std::async(std::launch::async, [token] {
            return run_process_blocking({"sleep", "30"}, {}, token);
        });
        const bool ended = blocked.wait_for(limit) == std::future_status::ready;
        tripper.join();
        ASSERT_TRUE(ended);
        EXPECT_THROW(blocked.get(), OperationAborted);
    }
    {
        SCOPED_TRACE("already tripped: nothing starts");
        AbortToken token = AbortToken::create();
        token.trip();
        boost::asio::io_context io;
        std::vector<std::string> args{"sh", "-c", "echo started > /dev/null"};
        EXPECT_THROW(run_on(io, run_process(args, token), limit), OperationAborted);
        EXPECT_THROW(run_process_blocking({"true"}, {}, token), OperationAborted);
    }
    // No "sleep 30" is left behind, not even as a zombie.
    EXPECT_EQ(children_running(std::string_view("sleep\0" "30", 8)), 0);
}

TEST(RunProcess, AnUntrippedTokenChangesNothing) {
    AbortToken token = AbortToken::create();
    boost::asio::io_context io;
    std::vector<std::string> args{"sh", "-c", "printf done; exit 4"};
    auto r = run_on(io, run_process(args, token));
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.stdout_text, "done");
    auto b = run_process_blocking({"sh", "-c", "printf done"}, {}, token);
    EXPECT_EQ(b.stdout_text, "done");
}
