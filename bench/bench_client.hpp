/*
 * Drives the service over loopback sockets and times its answers. A benchmark calls start_service,
 * which returns once the port accepts connections, then opens sockets with connect_port and hands
 * them to exchange, which writes one request and reads its whole answer, so the socket can carry
 * the next. The caller closes the sockets and passes the process id to stop_service. Samples in
 * milliseconds go through stats to print, while spawn_wait and must run other programs to their
 * end.
 */
#pragma once
// Shared by the HTTP benchmarks: start the service binary on a port and time keep-alive
// requests against it.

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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

// Gives the caller a socket to close, or -1 when the connection fails, an expected result while
// start_service polls.
inline int connect_port(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request on a kept-alive connection; returns the status code and fills body. `extra`
// holds more header lines ("Name: value\r\n"); `head`, when given, receives the answer's header.
inline int exchange(int fd, const std::string& method, const std::string& target, const std::string& body,
                    std::string& out, const std::string& extra = "", std::string* head = nullptr) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                      extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the benchmark.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        throw std::runtime_error("send failed");
    std::string buf;
    char chunk[65536];
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) throw std::runtime_error("connection closed");
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    auto cl = buf.find("Content-Length: ");
    std::size_t length = cl == std::string::npos ? 0 : std::stoul(buf.substr(cl + 16));
    // Earlier reads may already hold part of the body, so the goal counts from the start of the
    // answer: a header ending at 100 and a length of 20 means reading until 124 bytes are held.
    while (buf.size() < head_end + 4 + length) {
        auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) throw std::runtime_error("connection closed");
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    out = buf.substr(head_end + 4, length);
    // The two extra bytes keep the last header line's line break, which header_value needs to find
    // where that value ends.
    if (head) *head = buf.substr(0, head_end + 2);
    return std::stoi(buf.substr(9, 3));
}

// A header's value in an answer's header ("" when absent).
inline std::string header_value(const std::string& head, const std::string& name) {
    // The leading line break ties the match to the start of a header line, so asking for Length
    // does not hit Content-Length.
    const auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const auto begin = at + name.size() + 4;
    return head.substr(begin, head.find("\r\n", begin) - begin);
}

inline pid_t start_service(const char* binary, unsigned short port) {
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    char* args[] = {const_cast<char*>(binary), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, binary, &quiet, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (rc != 0) throw std::runtime_error("cannot start the service");
    // With a 1 ms pause after each failed try, at least five seconds pass before giving up.
    for (int i = 0; i < 5000; ++i) {
        int fd = connect_port(port);
        if (fd >= 0) {
            ::close(fd);
            return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("service did not start");
}

// Runs argv (looked up on PATH) to its end with standard input from and both outputs to the
// null device; the exit status, -1 when a signal ended it.
inline int spawn_wait(const std::vector<std::string>& argv) {
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    // A signal can interrupt waitpid before the child ends, so a negative result means asking
    // again.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same for a step that must succeed.
inline void must(const std::vector<std::string>& argv) {
    if (spawn_wait(argv) != 0) throw std::runtime_error(argv[0] + " failed: " + argv.back());
}

inline void stop_service(pid_t pid) {
    ::kill(pid, SIGTERM);
    // Waiting reaps the child, so the port and files it held are released before the caller goes
    // on.
    int status = 0;
    ::waitpid(pid, &status, 0);
}

struct Stats {
    double median, p99, min, max;
};

inline Stats stats(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    // Picks the nearest rank without interpolating: for 5 sorted values the median index is 0.5 *
    // 4 + 0.5 = 2.5, cut to 2, the third value. There must be at least one sample.
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.99), ms.front(), ms.back()};
}

inline void print(const char* what, const Stats& s) {
    std::printf("%s: median %.2f ms, p99 %.2f ms (min %.2f, max %.2f)\n", what, s.median, s.p99, s.min, s.max);
}

}  // namespace bench
