// Start-up benchmark: time from exec of the service to its first GET /health answer, its
// resident memory and the shared libraries it has mapped once idle, and, for scale, the floor
// of this machine at the moment: the exec of a program that exits at once (/bin/true) to its
// exit, measured in the same run, interleaved with the service's starts.
// Usage: bench_startup <service-binary> [runs]
// Runs the service in a temporary directory with the default (mock) configuration.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <set>
#include <thread>
#include <vector>

// Starts the given service over and over on one fixed port and times each start until a loopback
// probe gets a 200, then lets the process idle and reads its figures from /proc. Each round first
// times a launch of /bin/true, so both series see the same machine load. The service gets its
// settings only through environment variables that main sets before the first spawn and passes on
// by way of environ. Rounds run strictly one after another, each process being reaped before the
// next starts, and the samples are sorted at the end for minimum, median and maximum.
extern char** environ;

namespace {

// Makes one probe on a fresh connection. A refused connect is the normal case while the service is
// still booting; it yields false and the caller tries again.
bool health_ok(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[512];
        auto n = ::recv(fd, buf, sizeof buf, 0);
        // The 12 bytes are exactly the length of "HTTP/1.1 200", so a 503 answer fails the
        // comparison. The length test also covers 0 (peer closed) and -1 (error), and it must come
        // first because buf is not initialised.
        ok = n > 12 && std::string(buf, 12) == "HTTP/1.1 200";
    }
    ::close(fd);
    return ok;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    // Reached when the process is gone, or is a zombie, whose status file has no VmRSS line.
    return -1;
}

// Distinct shared objects mapped by the process (by path).
long mapped_libraries(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> paths;
    std::string line;
    while (std::getline(in, line)) {
        // The columns before the path (addresses, permissions, offset, device, inode) contain no
        // slash, so the first one starts the path. Anonymous mappings and entries such as [heap]
        // have none and are skipped.
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        // One library is mapped in several pieces, each on its own line; the set counts it once.
        // Searching for ".so" anywhere also accepts versioned names such as libc.so.6.
        if (path.find(".so") != std::string::npos) paths.insert(path);
    }
    return static_cast<long>(paths.size());
}

// exec of /bin/true to its exit, in milliseconds.
double launch_floor_ms() {
    char program[] = "/bin/true";
    char* args[] = {program, nullptr};
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, args, environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <service-binary> [runs]\n", argv[0]);
        return 2;
    }
    int runs = argc > 2 ? std::atoi(argv[2]) : 20;
    auto dir = std::filesystem::temp_directory_path() / ("sonvero-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    unsigned short port = 18765;
    {
        // The block closes the stream, so the file is complete on disk before the first service
        // reads it.
        std::ofstream cfg(dir / "config.yaml");
        cfg << "mode: production\nserver:\n  port: " << port << "\ndatabase:\n  path: " << (dir / "sonvero.db").string()
            << "\nprojects:\n  base_path: " << (dir / "projects").string() << "\n";
    }
    ::setenv("SONVERO_CONFIG_PATH", (dir / "config.yaml").c_str(), 1);
    ::setenv("SONVERO_LOG_DIR", (dir / "logs").c_str(), 1);
    ::unsetenv("SONVERO_PARENT_PID");

    std::vector<double> startup_ms;
    std::vector<double> floor_ms;
    std::vector<long> rss;
    std::vector<long> libraries;
    for (int i = 0; i < runs; ++i) {
        floor_ms.push_back(launch_floor_ms());
        char* args[] = {argv[1], nullptr};
        auto t0 = std::chrono::steady_clock::now();
        pid_t pid = 0;
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        // Only the child's stderr is discarded; its stdout stays that of the benchmark.
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        // The result is an error number, not -1, and the program path is used as given, without a
        // PATH search.
        int rc = posix_spawn(&pid, argv[1], &quiet, nullptr, args, environ);
        posix_spawn_file_actions_destroy(&quiet);
        if (rc != 0) {
            std::perror("spawn");
            return 1;
        }
        while (!health_ok(port)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        // The time includes the last probe and up to one 200 microsecond sleep, which limits the
        // resolution.
        auto t1 = std::chrono::steady_clock::now();
        startup_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        // The pause comes after t1, so it does not count towards the start-up time. Memory and
        // mappings must be read before SIGTERM, while the process still has them.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        rss.push_back(rss_kib(pid));
        libraries.push_back(mapped_libraries(pid));
        ::kill(pid, SIGTERM);
        // Waiting for the exit keeps the next round's probe from being answered by the old process
        // on the same port.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    // Sorting puts the minimum in front and the maximum at the back. The median is the element at
    // size / 2: with 20 runs that is index 10, the upper of the two middle values.
    std::sort(startup_ms.begin(), startup_ms.end());
    std::sort(rss.begin(), rss.end());
    std::sort(floor_ms.begin(), floor_ms.end());
    std::sort(libraries.begin(), libraries.end());
    std::printf("runs: %d\n", runs);
    std::printf("exec to first /health answer: min %.1f ms, median %.1f ms, max %.1f ms\n", startup_ms.front(),
                startup_ms[startup_ms.size() / 2], startup_ms.back());
    const double floor_median = floor_ms[floor_ms.size() / 2];
    std::printf("process-launch floor (exec of /bin/true to its exit): min %.1f ms, median %.1f ms\n",
                floor_ms.front(), floor_median);
    std::printf("start over the floor (medians): %.1fx\n", startup_ms[startup_ms.size() / 2] / floor_median);
    std::printf("shared libraries mapped once idle: min %ld, max %ld\n", libraries.front(), libraries.back());
    // The samples are in KiB; dividing by 1024.0 keeps the fraction, so 5321 KiB prints as 5.2
    // MiB.
    std::printf("idle resident memory: min %.1f MiB, median %.1f MiB, max %.1f MiB\n", rss.front() / 1024.0,
                rss[rss.size() / 2] / 1024.0, rss.back() / 1024.0);
    std::filesystem::remove_all(dir);
    return 0;
}
