// 200 clients at once, each opening its own connection and asking GET /health; counts
// answers and reports the slowest. Usage: bench_concurrency <service-binary> [clients] [rounds]

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench_client.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <service-binary> [clients] [rounds]\n", argv[0]);
        return 2;
    }
    int clients = argc > 2 ? std::atoi(argv[2]) : 200;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("sonvero-bench-conc-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const unsigned short port = 18767;
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the service is started.
    std::ofstream(dir / "config.yaml") << "mode: production\nserver:\n  port: " << port
                                       << "\ndatabase:\n  path: " << (dir / "sonvero.db").string()
                                       << "\nprojects:\n  base_path: " << (dir / "projects").string() << "\n";
    ::setenv("SONVERO_CONFIG_PATH", (dir / "config.yaml").c_str(), 1);
    ::setenv("SONVERO_LOG_DIR", (dir / "logs").c_str(), 1);
    pid_t pid = bench::start_service(argv[1], port);

    int failures = 0;
    std::vector<double> slowest;
    for (int r = 0; r < rounds; ++r) {
        std::atomic<int> answered{0};
        // One slot per client lets the threads write without a lock. A slot stays 0 when its
        // client could not connect.
        std::vector<double> ms(clients);
        // Holds the threads back until all of them exist; otherwise the first clients could finish
        // before the last were created, and the load would not be simultaneous.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i)
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                // The clock starts before the connection is opened, so the time includes waiting
                // to be accepted.
                auto t0 = std::chrono::steady_clock::now();
                int fd = bench::connect_port(port);
                if (fd < 0) return;
                std::string body;
                // An exception leaving a thread would terminate the whole program. A failed
                // exchange just leaves answered as it was.
                try {
                    if (bench::exchange(fd, "GET", "/health", "", body) == 200) ++answered;
                } catch (...) {
                }
                ::close(fd);
                ms[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            });
        go = true;
        for (auto& t : threads) t.join();
        // A client counts as failed for a refused connection, a broken exchange or a status other
        // than 200: 197 good answers from 200 clients add 3.
        failures += clients - answered.load();
        slowest.push_back(*std::max_element(ms.begin(), ms.end()));
    }
    bench::stop_service(pid);
    fs::remove_all(dir);
    std::printf("%d rounds of %d concurrent GET /health: %d not answered\n", rounds, clients, failures);
    bench::print("slowest client of a round", bench::stats(slowest));
    return failures == 0 ? 0 : 1;
}
