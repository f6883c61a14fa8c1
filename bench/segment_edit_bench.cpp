// GET /api/v1/projects/{id} (unchanged, answered 304 to its ETag, and right after an edit),
// PUT /api/v1/segments/{id} (two whole-project snapshots and a history entry each), undo and
// redo, in a project of `segments` segments.
// Usage: bench_segment_edit <service-binary> [requests] [segments]

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <tuple>

#include <malloc.h>
#include <unistd.h>

#include "bench_client.hpp"
#include "bench_project.hpp"

// The service's CPU time so far (user + system), in ms: a figure that a busy machine
// disturbs far less than wall time.
double cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int main(int argc, char** argv) {
    // The client reads answers of a megabyte; left to glibc's defaults every such buffer is a
    // fresh mapping, and on a virtual machine the page faults made the client, not the service,
    // most of a GET's wall time.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <service-binary> [requests] [segments]\n", argv[0]);
        return 2;
    }
    int requests = argc > 2 ? std::atoi(argv[2]) : 200;
    const int count = argc > 3 ? std::max(2, std::atoi(argv[3])) : 3000;
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("sonvero-bench-edit-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const unsigned short port = 18768;

    const auto ids = bench::make_project((dir / "sonvero.db").string(), count, "german", [](int i) {
        return "Dies ist der übersetzte Satz Nummer " + std::to_string(i) + ".";
    });
    const std::int64_t middle = ids[static_cast<std::size_t>(count / 2)];

    pid_t pid = bench::start_with_database(argv[1], dir, (dir / "sonvero.db").string(), port);
    int fd = bench::connect_port(port);
    std::string body;
    // One request `requests` times (after `before`, untimed, each time); the wall times and the
    // service's CPU time per request.
    auto series = [&](const char* method, const std::string& target, const std::function<std::string(int)>& make_body,
                      const std::string& extra = "", int expected = 200,
                      const std::function<void(int)>& before = nullptr, int times = 0) {
        if (times == 0) times = requests;
        std::vector<double> ms;
        double cpu = 0;
        for (int i = 0; i < times; ++i) {
            if (before) before(i);
            const std::string sent = make_body ? make_body(i) : std::string();
            const double cpu0 = cpu_ms(pid);
            auto t0 = std::chrono::steady_clock::now();
            int status = bench::exchange(fd, method, target, sent, body, extra);
            auto t1 = std::chrono::steady_clock::now();
            cpu += cpu_ms(pid) - cpu0;
            if (status != expected) {
                bench::stop_service(pid);
                throw std::runtime_error(std::string(method) + " " + target + " answered " + std::to_string(status) +
                                         ": " + body);
            }
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        return std::make_pair(ms, cpu / times);
    };
    const std::string project = "/api/v1/projects/1";
    const std::string segment = "/api/v1/segments/" + std::to_string(middle);
    const auto edit = [](int i) { return "{\"translated_text\": \"Bearbeitung " + std::to_string(i) + "\"}"; };
    const auto [get_ms, cpu_get] = series("GET", project, nullptr);
    std::string head;
    bench::exchange(fd, "GET", project, "", body, "", &head);
    const std::string etag = bench::header_value(head, "ETag");
    std::vector<double> not_modified_ms;
    double cpu_304 = 0;
    if (!etag.empty())
        std::tie(not_modified_ms, cpu_304) = series("GET", project, nullptr, "If-None-Match: " + etag + "\r\n", 304);
    const auto [after_edit_ms, cpu_after_edit] = series("GET", project, nullptr, "", 200, [&](int i) {
        std::string ignored;
        if (bench::exchange(fd, "PUT", segment, edit(requests + i), ignored) != 200)
            throw std::runtime_error("PUT " + segment + " failed: " + ignored);
    });
    const auto [put_ms, cpu_put] = series("PUT", segment, edit);
    // Undo goes back only as far as the history the service keeps (100 entries by default).
    const int steps = std::min(requests, 100);
    const auto [undo_ms, cpu_undo] = series("POST", "/api/v1/projects/1/undo", nullptr, "", 200, nullptr, steps);
    const auto [redo_ms, cpu_redo] = series("POST", "/api/v1/projects/1/redo", nullptr, "", 200, nullptr, steps);
    ::close(fd);
    bench::stop_service(pid);
    fs::remove_all(dir);
    std::printf("%d reads, %d edits, %d undos and %d redos in a %d-segment project\n", requests, requests, steps, steps,
                count);
    bench::print("GET /api/v1/projects/{id}", bench::stats(get_ms));
    if (etag.empty())
        std::printf("GET /api/v1/projects/{id} with If-None-Match: no ETag answered, not measured\n");
    else
        bench::print("GET /api/v1/projects/{id} with If-None-Match (304)", bench::stats(not_modified_ms));
    bench::print("GET /api/v1/projects/{id} right after an edit", bench::stats(after_edit_ms));
    bench::print("PUT /api/v1/segments/{id}", bench::stats(put_ms));
    bench::print("POST /api/v1/projects/{id}/undo", bench::stats(undo_ms));
    bench::print("POST /api/v1/projects/{id}/redo", bench::stats(redo_ms));
    std::printf("service CPU per request: GET %.2f ms, 304 %.2f ms, GET after edit %.2f ms, PUT %.2f ms, undo %.2f ms, "
                "redo %.2f ms\n",
                cpu_get, cpu_304, cpu_after_edit, cpu_put, cpu_undo, cpu_redo);
    return 0;
}
