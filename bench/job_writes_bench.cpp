// What a speech-synthesis job writes to disk besides its clips, per segment: the service's
// storage writes (write_bytes of /proc/<pid>/io: the database, its log, timing.json, the process
// log) from the job's creation to its end, minus the bytes of the clips it left, divided by the
// segments. Mock providers at zero delay, so the job is all bookkeeping. Also prints the size of
// the job's log and the job's wall time. With the timing fit off the job writes each clip once,
// so what remains is bookkeeping; with it on (the default), the drafts and re-syntheses the fit
// makes and replaces count as well.
// Usage: bench_job_writes <service-binary> [segments ...]   (default: 300 3000)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "soak_client.hpp"

namespace fs = std::filesystem;
using soak::json;

namespace {

constexpr double kSegmentStep = 1.0, kSegmentLength = 0.8;

long long write_bytes(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "write_bytes:") return value;
    throw std::runtime_error("no write_bytes in /proc/<pid>/io");
}

long long wav_bytes(const fs::path& dir) {
    long long total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() == ".wav") total += entry.file_size();
    return total;
}

long long dir_bytes(const fs::path& dir) {
    long long total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) total += entry.file_size();
    return total;
}

json wait_job(soak::Client& c, std::int64_t job) {
    for (;;) {
        std::optional<json> j = soak::try_get(c, "/api/v1/jobs/" + std::to_string(job));
        if (j && soak::final_status(j->at("status").get<std::string>())) return *j;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void run(const char* binary, int segments, bool fit) {
    const fs::path dir = fs::temp_directory_path() / ("sonvero-bench-writes-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "logs");
    const int seconds = static_cast<int>(segments * kSegmentStep) + 2;
    const std::string video = (dir / "talk.mp4").string();
    const std::string make_video = "ffmpeg -nostdin -v error -y -f lavfi -i color=size=64x48:rate=1 -f lavfi "
                                   "-i sine=frequency=300:sample_rate=16000 -t " + std::to_string(seconds) +
                                   " -c:v libx264 -pix_fmt yuv420p -c:a aac '" + video + "' </dev/null";
    if (std::system(make_video.c_str()) != 0) throw std::runtime_error("ffmpeg could not make the test video");
    {
        std::ofstream cfg(dir / "config.yaml");
        cfg << "mode: production\nserver:\n  port: " << soak::kPort << "\ndatabase:\n  path: "
            << (dir / "sonvero.db").string() << "\nprojects:\n  base_path: " << (dir / "projects").string()
            << "\nservices:\n  segment_merger:\n    enabled: false\n  tts:\n    fit:\n      enabled: "
            << (fit ? "true" : "false") << "\nmock:\n  delay_seconds: 0.0\n  sample_segments:\n";
        for (int i = 0; i < segments; ++i)
            cfg << "    - {start_time: " << i * kSegmentStep << ", end_time: " << i * kSegmentStep + kSegmentLength
                << ", text: \"Sentence " << i << " of the talk, with a few more words to speak.\"}\n";
    }
    ::setenv("SONVERO_CONFIG_PATH", (dir / "config.yaml").c_str(), 1);
    ::setenv("SONVERO_LOG_DIR", (dir / "logs").c_str(), 1);
    const pid_t pid = bench::start_service(binary, soak::kPort);

    soak::Tally tally;
    soak::Client c(tally);
    const json project = soak::create_project(c, video);
    const std::int64_t id = project.at("id").get<std::int64_t>();
    for (const char* kind : {"asr", "translate"}) {
        const json done = wait_job(c, soak::start_job(c, kind, id));
        if (done.at("status") != "done") throw std::runtime_error(std::string(kind) + " did not finish: " + done.dump());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long long log_before = dir_bytes(dir / "logs");
    const long long before = write_bytes(pid);
    const auto started = std::chrono::steady_clock::now();
    const json done = wait_job(c, soak::start_job(c, "tts", id));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (done.at("status") != "done") throw std::runtime_error("tts did not finish: " + done.dump().substr(0, 500));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long long written = write_bytes(pid) - before;
    const long long clips = wav_bytes(project.at("project_path").get<std::string>());
    const long long log_grew = dir_bytes(dir / "logs") - log_before;
    std::printf("tts job, fit %-3s, %5d segments: %8.1f KiB written per segment beyond %lld KiB of clips (process log %.1f "
                "KiB of it); job log %zu KiB; %.1f s\n",
                fit ? "on" : "off", segments, static_cast<double>(written - clips) / 1024.0 / segments, clips / 1024,
                static_cast<double>(log_grew) / 1024.0 / segments, done.at("logs").get<std::string>().size() / 1024,
                wall);
    std::fflush(stdout);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <service-binary> [segments ...]\n", argv[0]);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {300, 3000};
    for (bool fit : {false, true})
        for (int n : sizes) run(argv[1], n, fit);
}
