// GET /api/v1/projects/{id}, PUT /api/v1/segments/{id} (two whole-project snapshots and a
// history entry each), undo and redo, in a project of `segments` segments.
// Usage: bench_segment_edit <service-binary> [requests] [segments]

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <unistd.h>

#include "host/service_context.hpp"
#include "bench_client.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"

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
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <service-binary> [requests]\n", argv[0]);
        return 2;
    }
    int requests = argc > 2 ? std::atoi(argv[2]) : 200;
    const int count = argc > 3 ? std::max(2, std::atoi(argv[3])) : 3000;
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("sonvero-bench-edit-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const unsigned short port = 18768;

    std::int64_t middle = 0;
    auto context = std::make_unique<sonvero::ServiceContext>();
    sonvero::init_db_at((dir / "sonvero.db").string(), false);
    {
        sonvero::Session s = sonvero::get_db();
        sonvero::Project p;
        p.video_path = "/videos/talk.mp4";
        sonvero::insert_project(s, p);
        std::vector<sonvero::Segment> segs;
        for (int i = 0; i < count; ++i) {
            sonvero::Segment seg;
            seg.project_id = p.id;
            seg.start_time = i * 2.0;
            seg.end_time = i * 2.0 + 1.75;
            seg.original_text = "This is the original sentence number " + std::to_string(i) + ", of average length.";
            seg.translated_text = "Dies ist der übersetzte Satz Nummer " + std::to_string(i) + ".";
            seg.audio_path = "data/projects/1_talk/german/segments/" + std::to_string(i + 1) + ".wav";
            seg.status = "tts_done";
            seg.voice_role = "sarah";
            seg.raw_segment_ids = std::vector<std::int64_t>{3 * i + 1, 3 * i + 2, 3 * i + 3};
            segs.push_back(seg);
        }
        sonvero::insert_segments(s, segs);
        s.commit();
        middle = segs[static_cast<std::size_t>(count / 2)].id;
    }
    context.reset();

    std::ofstream(dir / "config.yaml") << "mode: production\nserver:\n  port: " << port
                                       << "\ndatabase:\n  path: " << (dir / "sonvero.db").string()
                                       << "\nprojects:\n  base_path: " << (dir / "projects").string() << "\n";
    ::setenv("SONVERO_CONFIG_PATH", (dir / "config.yaml").c_str(), 1);
    ::setenv("SONVERO_LOG_DIR", (dir / "logs").c_str(), 1);
    pid_t pid = bench::start_service(argv[1], port);
    int fd = bench::connect_port(port);
    std::string body;
    std::vector<double> get_ms, put_ms, undo_ms, redo_ms;
    const double cpu_start = cpu_ms(pid);
    for (int i = 0; i < requests; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        int status = bench::exchange(fd, "GET", "/api/v1/projects/1", "", body);
        auto t1 = std::chrono::steady_clock::now();
        if (status != 200) throw std::runtime_error("GET answered " + std::to_string(status));
        get_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    const double cpu_get = cpu_ms(pid);
    for (int i = 0; i < requests; ++i) {
        std::string text = "{\"translated_text\": \"Bearbeitung " + std::to_string(i) + "\"}";
        auto t0 = std::chrono::steady_clock::now();
        int status = bench::exchange(fd, "PUT", "/api/v1/segments/" + std::to_string(middle), text, body);
        auto t1 = std::chrono::steady_clock::now();
        if (status != 200) throw std::runtime_error("PUT answered " + std::to_string(status) + ": " + body);
        put_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    const double cpu_put = cpu_ms(pid);
    for (int i = 0; i < requests; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        int status = bench::exchange(fd, "POST", "/api/v1/projects/1/undo", "", body);
        auto t1 = std::chrono::steady_clock::now();
        if (status != 200) throw std::runtime_error("undo answered " + std::to_string(status));
        undo_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    const double cpu_undo = cpu_ms(pid);
    for (int i = 0; i < requests; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        int status = bench::exchange(fd, "POST", "/api/v1/projects/1/redo", "", body);
        auto t1 = std::chrono::steady_clock::now();
        if (status != 200) throw std::runtime_error("redo answered " + std::to_string(status));
        redo_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    const double cpu_redo = cpu_ms(pid);
    ::close(fd);
    bench::stop_service(pid);
    fs::remove_all(dir);
    std::printf("%d reads, %d edits, %d undos and %d redos in a %d-segment project\n", requests, requests, requests,
                requests, count);
    bench::print("GET /api/v1/projects/{id}", bench::stats(get_ms));
    bench::print("PUT /api/v1/segments/{id}", bench::stats(put_ms));
    bench::print("POST /api/v1/projects/{id}/undo", bench::stats(undo_ms));
    bench::print("POST /api/v1/projects/{id}/redo", bench::stats(redo_ms));
    std::printf("service CPU per request: GET %.2f ms, PUT %.2f ms, undo %.2f ms, redo %.2f ms\n",
                (cpu_get - cpu_start) / requests, (cpu_put - cpu_get) / requests, (cpu_undo - cpu_put) / requests,
                (cpu_redo - cpu_undo) / requests);
    return 0;
}
