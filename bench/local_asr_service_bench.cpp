// The service's memory across local recognitions: one service (the binary given, with the local
// recogniser `en-us`) recognises the same short video again and again, as ASR jobs; after each job
// it is left idle for a second and its resident memory (VmRSS) is read. Also the word error rate
// of each run against the reading (the video is the LibriVox readings of pocketsphinx-testdata,
// each followed by 1 s of silence, as AAC).
// Usage: bench_local_asr_service <service-binary> [recognitions]   (BENCH_ASR_TEXT=1 prints what was recognised)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_client.hpp"
#include "librivox.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The line looks like "VmRSS:   204800 kB": six characters are skipped, then atol passes over the
// blanks and stops at the unit, giving 204800. The result is -1 when the process is gone or the
// line is absent.
long rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// One request over the already open connection. Any status from 300 up, redirects included,
// becomes an exception that quotes the answer, so callers handle only successful replies.
json call(int fd, const std::string& method, const std::string& target, const std::string& body = "") {
    std::string out;
    const int status = bench::exchange(fd, method, target, body, out);
    if (status >= 300) throw std::runtime_error(method + " " + target + " answered " + std::to_string(status) + ": " + out);
    // An empty body would make json::parse throw, so it is returned as a null value.
    return out.empty() ? json() : json::parse(out);
}

// Starts an ASR job for the project and polls it until it ends. The seconds returned run from
// before the POST to the poll that first sees "done", so they include any wait in the service and
// up to about 50 ms of polling delay.
double run_asr(int fd, long project) {
    const auto t0 = std::chrono::steady_clock::now();
    const json job = call(fd, "POST", "/api/v1/jobs/asr", R"({"project_id": )" + std::to_string(project) + "}");
    const std::string target = "/api/v1/jobs/" + std::to_string(job["id"].get<long>());
    for (;;) {
        const json j = call(fd, "GET", target);
        const std::string status = j["status"];
        if (status == "done") return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Any other status means the job is still under way. There is no time limit: the loop ends
        // only with one of these three states or an exception from call.
        if (status == "failed" || status == "cancelled")
            throw std::runtime_error("ASR job " + status + ": " + j["error_message"].dump());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <service-binary> [recognitions]\n", argv[0]);
        return 2;
    }
    // At least one run, since first_kb is set in the first pass and divided by at the end.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    const fs::path dir = fs::temp_directory_path() / ("sonvero-bench-asr-service-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Stays 0 until the service is running, which tells the handler below whether there is a
    // process to stop.
    pid_t pid = 0;
    try {
        const bench::Reading reading = bench::librivox_reading();
        const fs::path wav = dir / "reading.wav";
        const fs::path video = dir / "reading.mp4";
        bench::write_wav(wav.string(), reading.samples);
        // The color source has no end of its own; -shortest stops the video where the sound ends.
        bench::must({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=160x90:r=10", "-i",
                     wav.string(), "-shortest", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                     video.string()});

        const unsigned short port = 18792;
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // written out and closed before the service starts.
        std::ofstream(dir / "config.yaml") << "mode: production\nserver:\n  port: " << port
                                           << "\ndatabase:\n  path: " << (dir / "sonvero.db").string()
                                           << "\nprojects:\n  base_path: " << (dir / "projects").string()
                                           << "\nservices:\n  segment_merger:\n    enabled: false\n"
                                              "  asr:\n    provider: whisper_local\n    whisper_model: en-us\n";
        ::setenv("SONVERO_CONFIG_PATH", (dir / "config.yaml").c_str(), 1);
        ::setenv("SONVERO_LOG_DIR", (dir / "logs").c_str(), 1);
        // The configuration file and both environment variables must be in place by now.
        pid = bench::start_service(argv[1], port);
        // Gives the service half a second to settle before the starting figure is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long start_kb = rss_kb(pid);
        const int fd = bench::connect_port(port);
        json create = json::object();
        create["video_path"] = video.string();
        create["source_language"] = "en";
        create["target_language"] = "es";
        // This one project serves all the runs, so every job recognises the same video and the
        // memory figures can be compared.
        const long project = call(fd, "POST", "/api/v1/projects", create.dump())["id"].get<long>();

        std::printf("%.1f s video of %zu words; idle RSS at start %.1f MiB\n", reading.seconds(),
                    bench::words_of(reading.text).size(), static_cast<double>(start_kb) / 1024.0);
        long first_kb = 0;
        long last_kb = 0;
        for (int i = 1; i <= runs; ++i) {
            const double seconds = run_asr(fd, project);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            last_kb = rss_kb(pid);
            // The first run is the baseline, not the start: costs that arise once, on first use,
            // are then left out of the growth figure.
            if (i == 1) first_kb = last_kb;
            std::string heard;
            // Fetched after the memory reading and outside the timed part, so this request affects
            // neither figure of its own run.
            const json got = call(fd, "GET", "/api/v1/projects/" + std::to_string(project));
            if (std::getenv("BENCH_ASR_TEXT")) std::printf("%s\n", got.dump().substr(0, 2000).c_str());
            for (const auto& s : got["segments"])
                heard += s["original_text"].get<std::string>() + " ";
            if (std::getenv("BENCH_ASR_TEXT")) std::printf("recognised: %s\n", heard.c_str());
            std::printf("recognition %2d: %.1f s, word error rate %.1f %%, idle RSS %.1f MiB\n", i, seconds,
                        bench::word_error_rate(reading.text, heard), static_cast<double>(last_kb) / 1024.0);
            std::fflush(stdout);
        }
        // For example, 200 MiB after the first run and 210 MiB after the last prints +5.0 %. With
        // a single run both readings are the same and the change is 0.
        std::printf("idle RSS after %d recognitions: %.1f MiB, %+.1f %% of the %.1f MiB after the first (target within 20 %%)\n",
                    runs, static_cast<double>(last_kb) / 1024.0,
                    100.0 * static_cast<double>(last_kb - first_kb) / static_cast<double>(first_kb),
                    static_cast<double>(first_kb) / 1024.0);
        ::close(fd);
        bench::stop_service(pid);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_local_asr_service: %s\n", e.what());
        // The service is stopped before its directory is deleted, because its database, projects
        // and logs lie there.
        if (pid > 0) bench::stop_service(pid);
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
