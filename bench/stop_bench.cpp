// Stop benchmark: time from SIGTERM, or from the death of the watched parent process, to the
// service's exit, while a job's ffmpeg and a request's ffprobe hang (both stand-ins that
// never finish). Also checks that neither child outlives the service and that its temporary
// directory is gone. Usage: bench_stop <service-binary> [runs]

#include <poll.h>
#include <sys/syscall.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench_client.hpp"
#include "host/service_context.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"

namespace fs = std::filesystem;

namespace {

// Finds direct children only, by comparing the parent field of each process in /proc. It is a
// snapshot: processes may come and go during the scan, and a zombie that has not been reaped still
// counts.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Process directories have purely numeric names; this skips entries such as self and
        // meminfo, and makes the later stoi valid.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name stands in parentheses and may itself hold spaces or a closing
        // parenthesis, so parsing starts after the last one. For "123 (a) b) S 77" that leaves "S
        // 77": state S, parent 77. A process that vanished before the read gives an empty string
        // and is skipped.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        if (fields >> state >> ppid && ppid == parent) out.push_back(std::stoi(name));
    }
    return out;
}

// Looks the program up in PATH and returns without waiting, so the caller has to kill and reap the
// process. The list must hold at least the program name.
pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    // The pointers refer into copy, which is no longer changed, so they stay valid until the spawn
    // has returned.
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &quiet, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Sends one request and leaves the connection open (the answer comes when the service stops).
int send_only(unsigned short port, const std::string& target, const std::string& body) {
    const int fd = bench::connect_port(port);
    // The connection stays open after the request, so Content-Length is what tells the server
    // where the body ends.
    const std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <service-binary> [runs]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 10;
    const fs::path dir = fs::temp_directory_path() / ("sonvero-bench-stop-" + std::to_string(::getpid()));
    // Kept apart from the database, configuration and logs, so that the later emptiness check sees
    // only what was left under TMPDIR.
    const fs::path tmp = dir / "tmp";
    fs::create_directories(dir / "bin");
    fs::create_directories(tmp);
    const unsigned short port = 18772;
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
        // With exec the shell turns into sleep under the same pid, so each tool is a single
        // process and killing it leaves no sleeper behind. The temporary stream closes the script
        // at the end of the statement, before it is ever executed.
        std::ofstream(dir / "bin" / tool) << "#!/bin/sh\nexec sleep 600\n";
        fs::permissions(dir / "bin" / tool, fs::perms::owner_all);
    }
    const fs::path video = dir / "talk.mp4";
    std::ofstream(video) << "never read";
    {
        // The block releases the transaction, the session and the context, in that order, before a
        // service opens the same database.
        auto context = std::make_unique<sonvero::ServiceContext>();
        sonvero::init_db_at((dir / "sonvero.db").string(), false);
        sonvero::Session s = sonvero::get_db();
        sonvero::WriteTransaction tx(s);
        sonvero::Project p;
        p.video_path = video.string();
        p.target_language = "fr";
        // The first project in a new database; the job request below refers to it as project_id 1.
        sonvero::insert_project(tx, p);
        tx.commit();
    }
    std::ofstream(dir / "config.yaml") << "mode: production\nserver:\n  port: " << port
                                       << "\ndatabase:\n  path: " << (dir / "sonvero.db").string()
                                       << "\nprojects:\n  base_path: " << (dir / "projects").string() << "\n";
    ::setenv("SONVERO_CONFIG_PATH", (dir / "config.yaml").c_str(), 1);
    ::setenv("SONVERO_LOG_DIR", (dir / "logs").c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", ((dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

    int failures = 0;
    for (const char* how : {"SIGTERM", "parent death"}) {
        std::vector<double> ms;
        for (int i = 0; i < runs; ++i) {
            // A fresh process to watch is started in both modes, so SIGTERM runs carry the same
            // set-up as parent-death runs. Its pid must be in the environment before the service
            // starts.
            const pid_t parent = spawn({"sleep", "600"});
            ::setenv("SONVERO_PARENT_PID", std::to_string(parent).c_str(), 1);
            const pid_t pid = bench::start_service(argv[1], port);
            std::string body;
            int fd = bench::connect_port(port);
            bench::exchange(fd, "POST", "/api/v1/jobs/bg-separation", R"({"project_id": 1})", body);
            ::close(fd);
            // This connection is held open until the service has exited. The loop below then waits
            // for two children, so that the stop is not timed before both tools are running.
            const int hanging = send_only(port, "/api/v1/projects", R"({"video_path": ")" + video.string() + R"("})");
            while (children_of(pid).size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::vector<int> pidfds;
            // A pidfd keeps naming the same process even if its pid is reused, and it can be
            // polled although these processes are not children of the benchmark and cannot be
            // waited for here.
            for (pid_t child : children_of(pid)) pidfds.push_back(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));

            const bool sigterm = std::string(how) == "SIGTERM";
            const auto began = std::chrono::steady_clock::now();
            if (sigterm)
                ::kill(pid, SIGTERM);
            else
                ::kill(parent, SIGKILL);
            // The killed parent is reaped only after this wait, so in the parent-death case it
            // remains a zombie while the service shuts down.
            int status = 0;
            ::waitpid(pid, &status, 0);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
            ::kill(parent, SIGKILL);
            ::waitpid(parent, nullptr, 0);
            ::close(hanging);

            // Death by a signal counts as a failure, as does a non-zero status or anything left in
            // tmp.
            bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::is_empty(tmp);
            for (int pidfd : pidfds) {
                pollfd p{pidfd, POLLIN, 0};
                // A pidfd becomes readable when its process ends, so a result of 1 means the child
                // is gone. Each child gets up to a second, outside the measured time; a survivor
                // is then killed through the same descriptor so that it cannot disturb the next
                // run.
                if (::poll(&p, 1, 1000) != 1) {
                    clean = false;
                    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
                }
                ::close(pidfd);
            }
            if (!clean) {
                ++failures;
                std::printf("run %d after %s: a child outlived the service, the temporary directory stayed or the "
                            "status was not 0\n", i, how);
            }
        }
        const auto s = bench::stats(ms);
        std::printf("%s to exit (%d runs): median %.1f ms, min %.1f ms, max %.1f ms\n", how, runs, s.median, s.min,
                    s.max);
    }
    fs::remove_all(dir);
    // The exit status reflects only the clean-up checks of both modes; the timings are printed and
    // not judged.
    return failures == 0 ? 0 : 1;
}
