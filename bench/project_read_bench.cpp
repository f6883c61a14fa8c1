// GET /api/v1/projects/{id} for a project with 1,000 and 3,000 segments, over one kept-alive
// connection: the whole answer, and the 304 to its ETag. Usage: bench_project_read <service-binary> [requests]

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <malloc.h>

#include "host/service_context.hpp"
#include "bench_client.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"

namespace {

void make_project(const std::filesystem::path& db, int count) {
    auto context = std::make_unique<sonvero::ServiceContext>();
    sonvero::init_db_at(db.string(), false);
    sonvero::Session s = sonvero::get_db();
    sonvero::WriteTransaction tx(s);
    sonvero::Project p;
    p.video_path = "/videos/talk.mp4";
    sonvero::insert_project(tx, p);
    std::vector<sonvero::Segment> segs;
    for (int i = 0; i < count; ++i) {
        sonvero::Segment seg;
        seg.project_id = p.id;
        seg.start_time = i * 2.0;
        seg.end_time = i * 2.0 + 1.75;
        seg.original_text = "This is the original sentence number " + std::to_string(i) + ", of average length.";
        seg.translated_text = "これは平均的な長さの元の文の番号です " + std::to_string(i);
        seg.audio_path = "data/projects/1_talk/japanese/segments/" + std::to_string(i + 1) + ".wav";
        seg.status = "tts_done";
        seg.voice_role = "sarah";
        seg.raw_segment_ids = std::vector<std::int64_t>{3 * i + 1, 3 * i + 2, 3 * i + 3};
        segs.push_back(seg);
    }
    sonvero::insert_segments(tx, segs);
    tx.commit();
}

}  // namespace

int main(int argc, char** argv) {
    // The client reads answers of a megabyte: without this every buffer is a fresh mapping and
    // the client's page faults, not the service, make most of a GET's wall time.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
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
        const fs::path db = dir / ("sonvero-" + std::to_string(count) + ".db");
        make_project(db, count);
        for (const char* mode : {"production", "development"}) {
            std::ofstream(dir / "config.yaml") << "mode: " << mode << "\nserver:\n  port: " << port
                                               << "\ndatabase:\n  path: " << db.string()
                                               << "\nprojects:\n  base_path: " << (dir / "projects").string() << "\n";
            ::setenv("SONVERO_CONFIG_PATH", (dir / "config.yaml").c_str(), 1);
            ::setenv("SONVERO_LOG_DIR", (dir / "logs").c_str(), 1);
            pid_t pid = bench::start_service(argv[1], port);
            int fd = bench::connect_port(port);
            std::string body;
            std::string head;
            for (int i = 0; i < 20; ++i) bench::exchange(fd, "GET", "/api/v1/projects/1", "", body, "", &head);  // warm-up
            const std::string etag = bench::header_value(head, "ETag");
            const std::size_t size = body.size();
            auto series = [&](const std::string& extra, int expected) {
                std::vector<double> ms;
                for (int i = 0; i < requests; ++i) {
                    auto t0 = std::chrono::steady_clock::now();
                    int status = bench::exchange(fd, "GET", "/api/v1/projects/1", "", body, extra);
                    auto t1 = std::chrono::steady_clock::now();
                    if (status != expected) throw std::runtime_error("unexpected status " + std::to_string(status));
                    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                }
                return ms;
            };
            const auto whole = series("", 200);
            std::vector<double> not_modified;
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
