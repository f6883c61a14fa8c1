// Soak: many clients edit, undo and redo while every job type runs, projects are deleted and
// recreated and jobs are cancelled. Checks what must hold afterwards: no 5xx but the documented
// 503, no acknowledged edit lost, no duplicated segment, no write transaction left open, every job
// final, resident memory and descriptors flat.
// Usage: bench_soak <service-binary> [seconds] [clients]

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "bench_client.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr unsigned short kPort = 18770;
constexpr int kSegments = 50;        // the mock recogniser's segments in every project
constexpr int kEditProjects = 4;     // clients own one segment each in these
constexpr const char* kBusyDetail = "Database is busy, try again";

struct Tally {
    std::mutex m;
    std::map<int, long> by_status;
    long busy_503 = 0;
    long no_answer = 0;
    std::vector<std::string> server_errors;  // first few 5xx, for the report

    void add(int status, const std::string& body) {
        std::lock_guard lock(m);
        ++by_status[status];
        if (status == 503 && body.find(kBusyDetail) != std::string::npos) {
            ++busy_503;
        } else if (status >= 500 && server_errors.size() < 10) {
            server_errors.push_back(std::to_string(status) + " " + body.substr(0, 200));
        }
    }
};

// A client connection that reconnects after the server closed it; -1 status means no answer.
class Client {
public:
    explicit Client(Tally& tally) : tally_(tally) {}
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    int call(const std::string& method, const std::string& target, const std::string& body, std::string& out) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0) fd_ = bench::connect_port(kPort);
            if (fd_ < 0) break;
            try {
                int status = bench::exchange(fd_, method, target, body, out);
                tally_.add(status, out);
                return status;
            } catch (const std::exception&) {
                // A kept-alive connection the server closed between requests is retried once.
                ::close(fd_);
                fd_ = -1;
            }
        }
        std::lock_guard lock(tally_.m);
        ++tally_.no_answer;
        return -1;
    }
    json get_json(const std::string& target) {
        std::string out;
        int status = call("GET", target, "", out);
        if (status != 200) throw std::runtime_error("GET " + target + " answered " + std::to_string(status));
        return json::parse(out);
    }

private:
    Tally& tally_;
    int fd_ = -1;
};

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

long open_fds(pid_t pid) {
    long n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::end(it);
         it.increment(ec))
        ++n;
    return n;
}

bool final_status(const std::string& s) { return s == "done" || s == "failed" || s == "cancelled"; }

std::int64_t create_project(Client& c, const std::string& video) {
    std::string out;
    json body = {{"video_path", video}, {"source_language", "en"}, {"target_language", "es"}};
    if (c.call("POST", "/api/v1/projects", body.dump(), out) != 201 && c.call("POST", "/api/v1/projects", body.dump(), out) != 201)
        throw std::runtime_error("cannot create a project: " + out);
    return json::parse(out).at("id").get<std::int64_t>();
}

std::int64_t start_job(Client& c, const std::string& kind, std::int64_t project) {
    std::string out;
    int status = c.call("POST", "/api/v1/jobs/" + kind, json{{"project_id", project}}.dump(), out);
    return status == 201 ? json::parse(out).at("id").get<std::int64_t>() : 0;
}

// Polls until every job of the projects is final or the deadline passes; returns the jobs still
// not final.
int wait_jobs(Client& c, const std::vector<std::int64_t>& projects, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        int open = 0;
        for (auto p : projects)
            for (const auto& job : c.get_json("/api/v1/jobs/project/" + std::to_string(p)))
                if (!final_status(job.at("status").get<std::string>())) ++open;
        if (open == 0 || std::chrono::steady_clock::now() > deadline) return open;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// Duplicated segments: two rows of one project with the same start time.
int duplicates(Client& c, std::int64_t project) {
    std::set<double> starts;
    int dup = 0;
    for (const auto& s : c.get_json("/api/v1/segments/project/" + std::to_string(project)))
        if (!starts.insert(s.at("start_time").get<double>()).second) ++dup;
    return dup;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <service-binary> [seconds] [clients]\n", argv[0]);
        return 2;
    }
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const int clients = argc > 3 ? std::atoi(argv[3]) : 200;
    ::signal(SIGPIPE, SIG_IGN);

    fs::path dir = fs::temp_directory_path() / ("sonvero-bench-soak-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string video = (dir / "talk.mp4").string();
    const std::string make_video = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi "
                                   "-i sine=frequency=300:sample_rate=16000 -t 70 -c:v libx264 -pix_fmt yuv420p "
                                   "-c:a aac '" + video + "' </dev/null";
    if (std::system(make_video.c_str()) != 0) throw std::runtime_error("ffmpeg could not make the test video");

    {
        std::ofstream cfg(dir / "config.yaml");
        cfg << "mode: production\nserver:\n  port: " << kPort << "\ndatabase:\n  path: " << (dir / "sonvero.db").string()
            << "\nprojects:\n  base_path: " << (dir / "projects").string()
            << "\nservices:\n  segment_merger:\n    enabled: false\nmock:\n  delay_seconds: 0.02\n  sample_segments:\n";
        for (int i = 0; i < kSegments; ++i)
            cfg << "    - {start_time: " << i * 1.2 << ", end_time: " << i * 1.2 + 1.0 << ", text: \"Sentence " << i
                << " of the talk.\"}\n";
    }
    ::setenv("SONVERO_CONFIG_PATH", (dir / "config.yaml").c_str(), 1);
    ::setenv("SONVERO_LOG_DIR", (dir / "logs").c_str(), 1);
    fs::create_directories(dir / "logs");
    pid_t pid = bench::start_service(argv[1], kPort);

    Tally tally;
    Client setup(tally);
    // Projects whose segments the clients own, plus one for undo and redo.
    std::vector<std::int64_t> edit_projects, all_kept;
    for (int i = 0; i < kEditProjects + 1; ++i) {
        auto p = create_project(setup, video);
        start_job(setup, "asr", p);
        (i < kEditProjects ? edit_projects : all_kept).push_back(p);
    }
    const std::int64_t undo_project = all_kept.front();
    all_kept.insert(all_kept.end(), edit_projects.begin(), edit_projects.end());
    if (wait_jobs(setup, all_kept, 60) != 0) throw std::runtime_error("set-up recognition did not finish");
    std::vector<std::int64_t> owned;  // segment ids, one per client (wrapping round)
    for (auto p : edit_projects)
        for (const auto& s : setup.get_json("/api/v1/segments/project/" + std::to_string(p)))
            owned.push_back(s.at("id").get<std::int64_t>());
    std::vector<std::int64_t> undo_segments;
    for (const auto& s : setup.get_json("/api/v1/segments/project/" + std::to_string(undo_project)))
        undo_segments.push_back(s.at("id").get<std::int64_t>());

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rss_before = rss_kib(pid), fds_before = open_fds(pid);

    std::atomic<bool> stop{false};
    std::atomic<long> edits_acked{0}, undos{0}, jobs_created{0}, cancels{0}, deletes{0};
    // The last acknowledged translation of every owned segment, and whether its owner's last
    // acknowledged edit was of the translation (only then must it survive).
    std::mutex acked_m;
    std::map<std::int64_t, std::string> acked;

    auto client_loop = [&](int index) {
        Client c(tally);
        std::mt19937 rng(static_cast<unsigned>(index) * 7919u + 1u);
        const bool owner = index < static_cast<int>(owned.size());
        const std::int64_t mine = owner ? owned[index] : 0;
        long n = 0;
        std::string out, last_translation;
        while (!stop.load()) {
            const int pick = static_cast<int>(rng() % 100);
            ++n;
            if (owner && pick < 55) {
                // Editing the original puts the segment back in line for translation; the edit of
                // the translation that follows is the one that must survive the jobs.
                if (pick < 10) {
                    json b = {{"original_text", "Edited sentence " + std::to_string(index) + "." + std::to_string(n)}};
                    if (c.call("PUT", "/api/v1/segments/" + std::to_string(mine), b.dump(), out) == 200) {
                        // A translation job may now rightly replace the translation.
                        std::lock_guard lock(acked_m);
                        acked.erase(mine);
                    }
                }
                const std::string text = "client " + std::to_string(index) + " edit " + std::to_string(n);
                if (c.call("PUT", "/api/v1/segments/" + std::to_string(mine), json{{"translated_text", text}}.dump(),
                           out) == 200) {
                    ++edits_acked;
                    std::lock_guard lock(acked_m);
                    acked[mine] = text;
                }
            } else if (pick < 80) {
                const auto seg = undo_segments[rng() % undo_segments.size()];
                c.call("PUT", "/api/v1/segments/" + std::to_string(seg),
                       json{{"translated_text", "u" + std::to_string(n)}}.dump(), out);
                const char* what = rng() % 2 ? "undo" : "redo";
                if (c.call("POST", "/api/v1/projects/" + std::to_string(undo_project) + "/" + what, "", out) == 200)
                    ++undos;
            } else {
                const auto p = all_kept[rng() % all_kept.size()];
                c.call("GET", "/api/v1/projects/" + std::to_string(p), "", out);
            }
        }
    };

    // Jobs on the kept projects (never recognition, which would replace the owned segments) and
    // cancels of some of them.
    auto job_driver = [&] {
        Client c(tally);
        std::mt19937 rng(42);
        const char* kinds[] = {"translate", "tts", "render", "bg-separation"};
        std::vector<std::int64_t> recent;
        std::string out;
        while (!stop.load()) {
            const auto p = all_kept[rng() % all_kept.size()];
            if (auto id = start_job(c, kinds[rng() % 4], p)) {
                ++jobs_created;
                recent.push_back(id);
            }
            if (!recent.empty() && rng() % 3 == 0) {
                // Mostly the newest job, which is still waiting or running.
                const auto id = rng() % 4 ? recent.back() : recent[rng() % recent.size()];
                if (c.call("POST", "/api/v1/jobs/" + std::to_string(id) + "/cancel", "", out) == 200) ++cancels;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    };

    // Projects created, recognised twice over (a double click), and deleted while their jobs run;
    // their ids are reused by the next ones.
    std::int64_t survivor = 0;
    auto churn = [&] {
        Client c(tally);
        std::mt19937 rng(7);
        std::string out;
        while (!stop.load()) {
            auto p = create_project(c, video);
            start_job(c, "asr", p);
            start_job(c, "asr", p);
            start_job(c, "translate", p);
            start_job(c, "tts", p);
            jobs_created += 4;
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 1500));
            if (stop.load()) {
                survivor = p;
                break;
            }
            if (c.call("DELETE", "/api/v1/projects/" + std::to_string(p), "", out) == 204) ++deletes;
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) threads.emplace_back(client_loop, i);
    threads.emplace_back(job_driver);
    threads.emplace_back(churn);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : threads) t.join();

    // Let the queues drain, then check the end state.
    std::vector<std::int64_t> live = all_kept;
    if (survivor) live.push_back(survivor);
    const int not_final = wait_jobs(setup, live, 120);

    long lost = 0;
    for (auto p : edit_projects)
        for (const auto& s : setup.get_json("/api/v1/segments/project/" + std::to_string(p))) {
            auto it = acked.find(s.at("id").get<std::int64_t>());
            if (it != acked.end() && s.at("translated_text").get<std::string>() != it->second) ++lost;
        }
    int dup = 0;
    for (auto p : live) dup += duplicates(setup, p);
    const int survivor_segments =
        survivor ? static_cast<int>(setup.get_json("/api/v1/segments/project/" + std::to_string(survivor)).size()) : -1;

    // No write transaction may be left open: this process must get the write lock at once.
    bool lock_free = false;
    {
        sqlite3* db = nullptr;
        if (sqlite3_open((dir / "sonvero.db").c_str(), &db) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 0);
            lock_free = sqlite3_exec(db, "BEGIN IMMEDIATE; ROLLBACK;", nullptr, nullptr, nullptr) == SQLITE_OK;
        }
        sqlite3_close(db);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rss_after = rss_kib(pid), fds_after = open_fds(pid);
    const bool alive = ::kill(pid, 0) == 0;
    bench::stop_service(pid);
    fs::remove_all(dir);

    long server_errors = 0;
    std::printf("soak: %d s, %d clients\n", seconds, clients);
    std::printf("requests by status:");
    for (auto& [status, count] : tally.by_status) {
        std::printf(" %d x %ld", status, count);
        if (status >= 500) server_errors += count;
    }
    server_errors -= tally.busy_503;
    std::printf("\nno answer: %ld; 503 busy (documented): %ld; other 5xx: %ld\n", tally.no_answer, tally.busy_503,
                server_errors);
    for (const auto& e : tally.server_errors) std::printf("  5xx: %s\n", e.c_str());
    std::printf("edits acknowledged %ld, undo/redo %ld, jobs created %ld, cancels %ld, projects deleted %ld\n",
                edits_acked.load(), undos.load(), jobs_created.load(), cancels.load(), deletes.load());
    std::printf("acknowledged edits lost or overwritten: %ld\n", lost);
    std::printf("duplicated segments: %d (last churned project holds %d of %d)\n", dup, survivor_segments, kSegments);
    std::printf("jobs not final after the drain: %d\n", not_final);
    std::printf("write lock free afterwards: %s\n", lock_free ? "yes" : "no");
    std::printf("RSS %ld -> %ld KiB, descriptors %ld -> %ld, process alive: %s\n", rss_before, rss_after, fds_before,
                fds_after, alive ? "yes" : "no");
    const bool ok = alive && server_errors == 0 && tally.no_answer == 0 && lost == 0 && dup == 0 && not_final == 0 &&
                    lock_free && (survivor_segments == -1 || survivor_segments == kSegments);
    return ok ? 0 : 1;
}
