// run_process: outputs, exit codes, programs that cannot be started, full pipes.
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_async.hpp"
#include "util/process.hpp"

using namespace sonvero;
using sonvero::test::run_on;

namespace {

ProcessResult run(std::vector<std::string> args) {
    boost::asio::io_context io;
    return run_on(io, run_process(std::move(args)));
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
