// GET /openapi.json: the document's size and the time to serve it over one kept-alive
// connection. Usage: bench_openapi <service-binary> [requests]

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench_client.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <service-binary> [requests]\n", argv[0]);
        return 2;
    }
    // Only the timed requests are counted here; the 20 warm-up requests come on top.
    const int requests = argc > 2 ? std::atoi(argv[2]) : 500;
    namespace fs = std::filesystem;
    // The process id keeps the directory apart from that of another run going on at the same time.
    fs::path dir = fs::temp_directory_path() / ("sonvero-bench-openapi-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const unsigned short port = 18771;
    // The temporary stream closes at the end of the statement, so the service finds a complete
    // file.
    std::ofstream(dir / "config.yaml") << "mode: production\nserver:\n  port: " << port
                                       << "\ndatabase:\n  path: " << (dir / "sonvero.db").string()
                                       << "\nprojects:\n  base_path: " << (dir / "projects").string() << "\n";
    ::setenv("SONVERO_CONFIG_PATH", (dir / "config.yaml").c_str(), 1);
    ::setenv("SONVERO_LOG_DIR", (dir / "logs").c_str(), 1);
    ::unsetenv("SONVERO_PARENT_PID");

    pid_t pid = bench::start_service(argv[1], port);
    int fd = bench::connect_port(port);
    // Reused for every answer; after the loop it holds the last document, whose size is printed.
    std::string body;
    for (int i = 0; i < 20; ++i) bench::exchange(fd, "GET", "/openapi.json", "", body);  // warm-up
    std::vector<double> ms;
    for (int i = 0; i < requests; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        // The status is tested inside the timed span, and any answer but 200 ends the benchmark,
        // so error replies never enter the statistics.
        if (bench::exchange(fd, "GET", "/openapi.json", "", body) != 200) {
            std::fprintf(stderr, "GET /openapi.json failed\n");
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    ::close(fd);
    // Stopped before the directory with its database and logs is removed.
    bench::stop_service(pid);
    fs::remove_all(dir);
    std::printf("document size: %zu bytes (%.1f KB)\n", body.size(), body.size() / 1024.0);
    bench::print("GET /openapi.json", bench::stats(ms));
    return 0;
}
