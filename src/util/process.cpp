// The only file that includes Boost.Process (header-only v2, costly to compile).
#include "util/process.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
// Boost 1.81's Process v2 uses boost::optional without including it when BOOST_PROCESS_USE_STD_FS
// is set; its environment.hpp does not compile in that mode, hence our own PATH look-up.
#include <boost/optional.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include "storage/database.hpp"

namespace sonvero {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Reads to the end of the output. A read error other than end of file also ends it; what
// arrived is kept.
asio::awaitable<void> read_all(asio::readable_pipe& pipe, std::string& out) {
    char buf[16384];
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        out.append(buf, n);
        if (ec) co_return;
    }
}

[[noreturn]] void throw_start_failure(const std::string& program, int error_number) {
    throw std::system_error(error_number, std::system_category(), "Cannot run '" + program + "'");
}

// The first executable regular file named `program` in a PATH directory, as execvp finds it
// (an empty entry is the working directory); empty when there is none.
std::filesystem::path find_on_path(const std::string& program) {
    const char* path_env = std::getenv("PATH");
    std::string_view dirs = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        const std::size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return {};
        dirs.remove_prefix(colon + 1);
    }
}

// Kept out of the coroutine: the launcher takes an aggregate initialiser.
bp::process launch(const asio::any_io_executor& ex, const std::vector<std::string>& args,
                   asio::readable_pipe& out_pipe, asio::readable_pipe& err_pipe) {
    const std::string& program = args.front();
    std::filesystem::path exe =
        program.find('/') != std::string::npos ? std::filesystem::path(program) : find_on_path(program);
    if (exe.empty()) throw_start_failure(program, ENOENT);

    std::vector<std::string> rest(args.begin() + 1, args.end());
    boost::system::error_code ec;
    bp::process proc = bp::default_process_launcher()(ex, ec, exe, rest, bp::process_stdio{{}, out_pipe, err_pipe});
    if (ec) throw_start_failure(program, ec.value());
    return proc;
}

int portable_exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return status;
}

}  // namespace

asio::awaitable<ProcessResult> run_process(std::vector<std::string> args) {
    assert(open_write_transactions() == 0);
    if (args.empty()) throw std::invalid_argument("run_process: no program given");

    auto ex = co_await asio::this_coro::executor;
    asio::readable_pipe out_pipe(ex), err_pipe(ex);
    bp::process proc = launch(ex, args, out_pipe, err_pipe);

    // Both pipes at once: a child blocked on one full pipe would never close the other.
    ProcessResult result;
    co_await (read_all(out_pipe, result.stdout_text) && read_all(err_pipe, result.stderr_text));

    boost::system::error_code ec;
    int status = co_await proc.handle().async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Reaped: the pid may be reused now, so the destructor must not try to kill it.
    proc.detach();
    if (ec) throw boost::system::system_error(ec, "Waiting for '" + args.front() + "'");
    result.exit_code = portable_exit_code(status);
    co_return result;
}

}  // namespace sonvero
