// Soak: many clients edit, undo and redo while every job type runs, projects switch their target
// language and are recognised again while their jobs run, projects are deleted and at once made
// anew under the same id and directory name, and jobs are cancelled. Checks what must hold
// afterwards: no 5xx but the documented 503, no acknowledged edit lost, no result written into
// another language, project or set of segments, no file of a deleted project left, as many
// project directories as projects, no duplicated segment, no write transaction left open, every
// job final, resident memory and descriptors flat.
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

#include "soak_checks.hpp"
#include "soak_client.hpp"
#include "soak_languages.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace soak;

namespace {

constexpr int kSegments = 50;        // the mock recogniser's segments in every project
// 2.5 s segments: the translation stage's budget (15 characters a second) keeps the tags the
// language projects' texts carry whole.
constexpr double kSegmentStep = 2.6, kSegmentLength = 2.5;
constexpr int kVideoSeconds = 135;
constexpr int kLanguageProjects = 3;  // switched between languages and recognised again
constexpr int kEditProjects = 4;     // clients own one segment each in these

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


// How the jobs of the projects ended.
struct JobOutcomes {
    long language_changed = 0, segments_replaced = 0, other_failures = 0;
    std::vector<std::string> other_messages;  // the first few
};

JobOutcomes job_outcomes(Client& c, const std::vector<std::int64_t>& projects) {
    JobOutcomes o;
    for (auto p : projects)
        for (const auto& job : c.get_json("/api/v1/jobs/project/" + std::to_string(p))) {
            if (job.at("status") != "failed") continue;
            const std::string message =
                job.at("error_message").is_string() ? job.at("error_message").get<std::string>() : "";
            if (message.rfind("The project's target language changed from", 0) == 0)
                ++o.language_changed;
            else if (message.rfind("The project's segments were replaced", 0) == 0)
                ++o.segments_replaced;
            else {
                ++o.other_failures;
                if (o.other_messages.size() < 5)
                    o.other_messages.push_back(job.at("job_type").get<std::string>() + ": " + message.substr(0, 200));
            }
        }
    return o;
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
                                   "-i sine=frequency=300:sample_rate=16000 -t " + std::to_string(kVideoSeconds) +
                                   " -c:v libx264 -pix_fmt yuv420p -c:a aac '" + video + "' </dev/null";
    if (std::system(make_video.c_str()) != 0) throw std::runtime_error("ffmpeg could not make the test video");

    {
        std::ofstream cfg(dir / "config.yaml");
        cfg << "mode: production\nserver:\n  port: " << kPort << "\ndatabase:\n  path: " << (dir / "sonvero.db").string()
            << "\nprojects:\n  base_path: " << (dir / "projects").string()
            << "\nservices:\n  segment_merger:\n    enabled: false\nmock:\n  delay_seconds: 0.02\n  sample_segments:\n";
        for (int i = 0; i < kSegments; ++i)
            cfg << "    - {start_time: " << i * kSegmentStep << ", end_time: " << i * kSegmentStep + kSegmentLength
                << ", text: \"Sentence " << i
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
        auto p = create_project(setup, video).at("id").get<std::int64_t>();
        start_job(setup, "asr", p);
        (i < kEditProjects ? edit_projects : all_kept).push_back(p);
    }
    const std::int64_t undo_project = all_kept.front();
    all_kept.insert(all_kept.end(), edit_projects.begin(), edit_projects.end());
    // Projects whose languages are switched under their jobs.
    std::vector<LanguageProject> language_projects(kLanguageProjects);
    std::vector<std::int64_t> language_ids;
    for (auto& lp : language_projects) {
        const json made = create_project(setup, video, kLanguages[1]);
        lp.state.project = made.at("id").get<std::int64_t>();
        lp.state.project_dir = made.at("project_path").get<std::string>();
        lp.state.language = kLanguages[1];
        start_job(setup, "asr", lp.state.project);
        language_ids.push_back(lp.state.project);
    }
    std::vector<std::int64_t> set_up = all_kept;
    set_up.insert(set_up.end(), language_ids.begin(), language_ids.end());
    if (wait_jobs(setup, set_up, 60) != 0) throw std::runtime_error("set-up recognition did not finish");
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
    soak::Findings findings;
    LanguageWork language_work;
    // A new project's directory found before its first job, and the files in it.
    std::atomic<long> new_project_dirs{0}, new_project_files{0};
    std::atomic<long> churned_far{0};  // churned projects deleted while speaking again after a whole run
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
    // at once a new one is made from the same video, which takes the id and so the directory
    // name. Languages alternate between Chinese and Spanish, whose mock translations differ, so
    // a result of the deleted project shows in its successor.
    std::int64_t survivor = 0;
    std::string survivor_language;
    fs::path survivor_dir;
    auto churn = [&] {
        Client c(tally);
        std::mt19937 rng(7);
        std::string out;
        for (int made_count = 0; !stop.load(); ++made_count) {
            const bool zh = made_count % 2 == 0;
            const std::string language = zh ? "zh" : "es", other = zh ? "es" : "zh";
            const json made = create_project(c, video, language);
            const auto p = made.at("id").get<std::int64_t>();
            const fs::path pdir = made.at("project_path").get<std::string>();
            // Creation makes no directory: until its first job the project has none, and no segments.
            bool dir_found = false;
            long files_found = 0;
            for (int look = 0; look < 2; ++look) {
                if (look) std::this_thread::sleep_for(std::chrono::milliseconds(200));
                std::error_code ec;
                if (fs::exists(fs::symlink_status(pdir, ec)) && !dir_found) {
                    dir_found = true;
                    findings.sample("new project " + std::to_string(p) + ": " + pdir.string() +
                                    " exists before its first job");
                }
                files_found = std::max(files_found, soak::count_files(pdir));
                if (auto rows = try_get(c, segments_of(p)); rows && !rows->empty())
                    findings.note(findings.wrong_project, "new " + std::to_string(made_count),
                                  "new project " + std::to_string(p) + ": " + std::to_string(rows->size()) +
                                      " segment(s) before its jobs");
            }
            new_project_dirs += dir_found ? 1 : 0;
            new_project_files += files_found;
            start_job(c, "asr", p);
            start_job(c, "asr", p);
            start_job(c, "translate", p);
            start_job(c, "tts", p);
            jobs_created += 4;
            if (made_count % 4 == 3) {
                // Every fourth one gets as far as its clips and goes while it translates again and
                // speaks every segment anew, leaving translations and clips behind.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
                for (bool done = false; !done && !stop.load() && std::chrono::steady_clock::now() < deadline;) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    auto jobs = try_get(c, "/api/v1/jobs/project/" + std::to_string(p));
                    done = jobs.has_value();
                    if (jobs)
                        for (const auto& job : *jobs) done = done && final_status(job.at("status").get<std::string>());
                }
                start_job(c, "translate", p);
                start_job(c, "tts", p, true);
                jobs_created += 2;
                ++churned_far;
                std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 300));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 1500));
            }
            if (stop.load()) {
                survivor = p;
                survivor_language = language;
                survivor_dir = pdir;
                break;
            }
            if (auto rows = try_get(c, segments_of(p)))
                soak::check_churn_rows(*rows, p, pdir, language, other, findings);
            if (c.call("DELETE", "/api/v1/projects/" + std::to_string(p), "", out) == 204) ++deletes;
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) threads.emplace_back(client_loop, i);
    threads.emplace_back(job_driver);
    threads.emplace_back(churn);
    for (auto& lp : language_projects)
        threads.emplace_back([&, project = &lp] {
            Client c(tally);
            drive_languages(c, *project, stop, findings, language_work, jobs_created);
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : threads) t.join();

    // Let the queues drain, then check the end state.
    const auto drain_start = std::chrono::steady_clock::now();
    std::vector<std::int64_t> live = all_kept;
    live.insert(live.end(), language_ids.begin(), language_ids.end());
    if (survivor) live.push_back(survivor);
    const int not_final = wait_jobs(setup, live, 120);
    for (auto& lp : language_projects) {
        if (lp.asr_job) settle_asr(setup, lp);
        soak::check_language_rows(setup.get_json(segments_of(lp.state.project)), lp.state, findings, "at the end");
    }
    if (survivor)
        soak::check_churn_rows(setup.get_json(segments_of(survivor)), survivor, survivor_dir, survivor_language,
                               survivor_language == "zh" ? "es" : "zh", findings);
    const JobOutcomes outcomes = job_outcomes(setup, live);

    // Directly under projects.base_path: one directory per project, once the set-aside ones
    // have been removed in the background.
    std::set<std::string> live_names;
    const json projects = setup.get_json("/api/v1/projects?limit=1000");
    for (const auto& p : projects) live_names.insert(p.at("project_dir_name").get<std::string>());
    soak::DiskCensus census;
    for (int waited = 0;; ++waited) {
        census = soak::take_census(dir / "projects", live_names);
        if (census.set_aside_dirs == 0 || waited >= 150) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const long dirs_under_base = census.project_dirs + census.foreign_dirs + census.set_aside_dirs;
    const long left_dirs = census.foreign_dirs + census.set_aside_dirs + new_project_dirs.load();
    const long left_files = census.foreign_files + census.set_aside_files + new_project_files.load();
    const double drain_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - drain_start).count();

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
    // Kept on request, for the service's log and the disk as the soak left them.
    const bool keep = std::getenv("SONVERO_SOAK_KEEP") != nullptr;
    if (!keep) fs::remove_all(dir);

    long server_errors = 0;
    std::printf("soak: %d s, %d clients (then %.1f s to drain the queues and check)\n", seconds, clients,
                drain_seconds);
    std::printf("requests by status:");
    for (auto& [status, count] : tally.by_status) {
        std::printf(" %d x %ld", status, count);
        if (status >= 500) server_errors += count;
    }
    server_errors -= tally.busy_503;
    std::printf("\nno answer: %ld; 503 busy (documented): %ld; other 5xx: %ld\n", tally.no_answer, tally.busy_503,
                server_errors);
    for (const auto& e : tally.server_errors) std::printf("  5xx: %s\n", e.c_str());
    std::printf("edits acknowledged %ld, undo/redo %ld, jobs created %ld, cancels %ld, projects deleted and made "
                "anew %ld (%ld after a whole run, while speaking again)\n",
                edits_acked.load(), undos.load(), jobs_created.load(), cancels.load(), deletes.load(),
                churned_far.load());
    std::printf("language switches %ld (%ld with a job of the project not yet seen to end), originals re-tagged %ld "
                "(%ld refused), translation edits %ld (%ld looked for on the return to their language), rounds let "
                "finish %ld\n",
                language_work.switches.load(), language_work.switches_mid_job.load(), language_work.retags.load(),
                language_work.retag_failures.load(), language_work.edits.load(), language_work.edits_checked.load(),
                language_work.calm_rounds.load());
    std::printf("recognition re-runs %ld (%ld with translations saved for other languages, %ld with clips on the "
                "disk); segment rows checked %ld (%ld with a translation, %ld with a clip)\n",
                language_work.asr_reruns.load(), language_work.asr_over_translations.load(),
                language_work.asr_over_clips.load(), findings.rows.load(), findings.translations.load(),
                findings.clips.load());
    std::printf("jobs that dropped their results: target language changed %ld, segments replaced %ld; other "
                "failures %ld\n",
                outcomes.language_changed, outcomes.segments_replaced, outcomes.other_failures);
    for (const auto& m : outcomes.other_messages) std::printf("  failed %s\n", m.c_str());
    const long edits_lost = lost + findings.edits_lost.load();
    std::printf("acknowledged edits lost: %ld (overwritten in the edited projects %ld, gone after a language round "
                "trip %ld)\n",
                edits_lost, lost, findings.edits_lost.load());
    std::printf("results written into another language or project: %ld (another language %ld, another project "
                "%ld, replaced segments %ld, another segment %ld, of unknown origin %ld)\n",
                findings.written_elsewhere(), findings.wrong_language.load(), findings.wrong_project.load(),
                findings.old_segments.load(), findings.wrong_segment.load(), findings.unknown.load());
    std::printf("rows naming a clip that is not on the disk: %ld\n", findings.clip_missing.load());
    std::printf("files/directories of deleted projects left: %ld files, %ld directories (%ld named after no project "
                "holding %ld files; %ld set aside and not removed, holding %ld files; %ld new projects' directories "
                "there before their first job, holding %ld files)\n",
                left_files, left_dirs, census.foreign_dirs, census.foreign_files, census.set_aside_dirs,
                census.set_aside_files, new_project_dirs.load(), new_project_files.load());
    for (const auto& name : census.foreign_names) std::printf("  left: %s\n", name.c_str());
    std::printf("project directories vs projects: %ld vs %zu (%ld projects without a directory)\n", dirs_under_base,
                projects.size(), census.projects_without_dir);
    for (const auto& sample : findings.samples) std::printf("  found: %s\n", sample.c_str());
    std::printf("duplicated segments: %d (last churned project holds %d of %d)\n", dup, survivor_segments, kSegments);
    std::printf("jobs not final after the drain: %d\n", not_final);
    std::printf("write lock free afterwards: %s\n", lock_free ? "yes" : "no");
    std::printf("RSS %ld -> %ld KiB, descriptors %ld -> %ld, process alive: %s\n", rss_before, rss_after, fds_before,
                fds_after, alive ? "yes" : "no");
    if (keep) std::printf("kept: %s\n", dir.c_str());
    const bool ok = alive && server_errors == 0 && tally.no_answer == 0 && edits_lost == 0 && dup == 0 &&
                    not_final == 0 && lock_free && (survivor_segments == -1 || survivor_segments == kSegments) &&
                    findings.written_elsewhere() == 0 && findings.clip_missing == 0 && left_files == 0 &&
                    left_dirs == 0 && dirs_under_base == static_cast<long>(projects.size());
    return ok ? 0 : 1;
}
