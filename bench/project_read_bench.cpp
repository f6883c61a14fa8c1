// GET /api/v1/projects/{id} for a project with 1,000 and 3,000 segments, over one kept-alive
// connection: the whole answer, and the 304 to its ETag. Usage: bench_project_read <service-binary> [requests]

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <malloc.h>

#include "bench_client.hpp"
#include "bench_project.hpp"

int main(int argc, char** argv) {
    // The client reads answers of a megabyte: without this every buffer is a fresh mapping and
    // the client's page faults, not the service, make most of a GET's wall time.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    // Goes with the raised mapping threshold: large buffers now come from the heap, and up to 16
    // MiB of free space at its top is kept instead of being handed back and faulted in again. Both
    // calls come before the first large buffer is allocated.
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <service-binary> [requests]\n", argv[0]);
        return 2;
    }
    int requests = argc > 2 ? std::atoi(argv[2]) : 500;
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("sonvero-bench-read-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const unsigned short port = 18766;

    for (int count : {1000, 3000}) {
        // One database for each segment count, used by both modes in turn, so the modes answer
        // from the same project.
        const fs::path db = dir / ("sonvero-" + std::to_string(count) + ".db");
        bench::make_project(db.string(), count, "japanese",
                            [](int i) { return "これは平均的な長さの元の文の番号です " + std::to_string(i); });
        for (const char* mode : {"production", "development"}) {
            // Each mode gets a fresh service on the same port, which is why the previous one is
            // stopped at the end of the pass.
            pid_t pid = bench::start_with_database(argv[1], dir, db.string(), port, mode);
            int fd = bench::connect_port(port);
            std::string body;
            std::string head;
            for (int i = 0; i < 20; ++i) bench::exchange(fd, "GET", "/api/v1/projects/1", "", body, "", &head);  // warm-up
            // Taken from the last warm-up answer.
            const std::string etag = bench::header_value(head, "ETag");
            // Saved now because the later requests reuse body, and a 304 carries no document.
            const std::size_t size = body.size();
            // Times `requests` GETs with the given extra header lines. An unexpected status
            // throws, so a full 200 answer cannot be averaged in as a 304.
            auto series = [&](const std::string& extra, int expected) {
                std::vector<double> ms;
                for (int i = 0; i < requests; ++i) {
                    auto t0 = std::chrono::steady_clock::now();
                    int status = bench::exchange(fd, "GET", "/api/v1/projects/1", "", body, extra);
                    // Read before the check and the push_back, which keeps both out of the
                    // measurement.
                    auto t1 = std::chrono::steady_clock::now();
                    if (status != expected) throw std::runtime_error("unexpected status " + std::to_string(status));
                    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                }
                return ms;
            };
            const auto whole = series("", 200);
            std::vector<double> not_modified;
            // The extra text is raw header lines, so it brings its own line ending.
            if (!etag.empty()) not_modified = series("If-None-Match: " + etag + "\r\n", 304);
            ::close(fd);
            bench::stop_service(pid);
            std::printf("mode %s, %d segments, %d requests, answer %zu bytes\n", mode, count, requests, size);
            bench::print("GET /api/v1/projects/{id}", bench::stats(whole));
            if (etag.empty())
                std::printf("GET /api/v1/projects/{id} with If-None-Match: no ETag answered, not measured\n");
            else
                bench::print("GET /api/v1/projects/{id} with If-None-Match (304)", bench::stats(not_modified));
        }
    }
    fs::remove_all(dir);
    return 0;
}
