#pragma once
// A stored project of many segments and a service started on it, for the benchmarks that read
// and edit one.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_client.hpp"
#include "host/service_context.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"

namespace bench {

// Project 1 in the database file `db`, with `count` segments of typical length whose
// translations are `translated(i)`, stored in `language`'s folder; made in a service context of
// its own. The segments' ids in time order.
inline std::vector<std::int64_t> make_project(const std::string& db, int count, const std::string& language,
                                              const std::function<std::string(int)>& translated) {
    auto context = std::make_unique<sonvero::ServiceContext>();
    sonvero::init_db_at(db, false);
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
        seg.translated_text = translated(i);
        seg.audio_path = "data/projects/1_talk/" + language + "/segments/" + std::to_string(i + 1) + ".wav";
        seg.status = "tts_done";
        seg.voice_role = "sarah";
        seg.raw_segment_ids = std::vector<std::int64_t>{3 * i + 1, 3 * i + 2, 3 * i + 3};
        segs.push_back(seg);
    }
    sonvero::insert_segments(tx, segs);
    tx.commit();
    std::vector<std::int64_t> ids;
    for (const auto& seg : segs) ids.push_back(seg.id);
    return ids;
}

// Starts `binary` on `port` in mode `mode`, with its configuration, log and projects in `dir` and
// the database file `db`.
inline pid_t start_with_database(const char* binary, const std::filesystem::path& dir, const std::string& db,
                                 unsigned short port, const char* mode = "production") {
    std::ofstream(dir / "config.yaml") << "mode: " << mode << "\nserver:\n  port: " << port
                                       << "\ndatabase:\n  path: " << db
                                       << "\nprojects:\n  base_path: " << (dir / "projects").string() << "\n";
    ::setenv("SONVERO_CONFIG_PATH", (dir / "config.yaml").c_str(), 1);
    ::setenv("SONVERO_LOG_DIR", (dir / "logs").c_str(), 1);
    return start_service(binary, port);
}

}  // namespace bench
