// Background separation through the service: the Release binary is started with the "demucs"
// provider and its built-in centre model, a project is made from a generated video with
// stereo sound (a still picture, speech-band tones wobbling in the centre over different noise
// on each side, AAC), and a BG_SEPARATION job runs it. For each length: the job's wall time
// per minute of audio (extraction of the sound, decoding, model, both WAV files), the
// service's peak resident memory (VmHWM of /proc/<pid>/status, a fresh service per length), its
// resident memory before the job, and the CPU time of the service and its ffmpeg children per
// minute of audio (steadier than wall time on a busy machine); then the centre model alone on
// one minute in memory.
// Usage: bench_separation <service-binary> [minutes...]   (default: 10 60); port 18773

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_client.hpp"
#include "providers/separation/centre_model.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned short PORT = 18773;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS").
long status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// CPU seconds of the process and of its children it has reaped (ffmpeg), from /proc/<pid>/stat:
// steadier than wall time on a busy machine.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0.0;
    // Fields 14 to 17 (utime, stime, cutime, cstime), counted from the state, field 3.
    for (int i = 3; i <= 17 && fields >> field; ++i)
        if (i >= 14) ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void make_video(const fs::path& path, double minutes) {
    const std::string seconds = std::to_string(minutes * 60.0);
    const std::string sound =
        "aevalsrc=0.2*sin(2*PI*(180+40*sin(2*PI*0.7*t))*t)+0.05*random(0)"
        "|0.2*sin(2*PI*(180+40*sin(2*PI*0.7*t))*t)+0.05*random(1):s=44100:d=" + seconds;
    bench::must({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=64x64:r=1:d=" + seconds, "-f",
                 "lavfi", "-i", sound, "-c:v", "mpeg4", "-c:a", "aac", "-b:a", "128k", "-shortest", path.string()});
}

json request(const std::string& method, const std::string& target, const json& body) {
    const int fd = bench::connect_port(PORT);
    if (fd < 0) throw std::runtime_error("cannot connect to the service");
    std::string out;
    const int status = bench::exchange(fd, method, target, body.is_null() ? "" : body.dump(), out);
    ::close(fd);
    if (status < 200 || status > 299)
        throw std::runtime_error(method + " " + target + " answered " + std::to_string(status) + ": " + out);
    return json::parse(out);
}

struct Run {
    double seconds = 0.0, cpu = 0.0;
    long peak_kib = 0, before_kib = 0;
};

Run separate(const char* binary, const fs::path& dir, const fs::path& video) {
    fs::remove_all(dir / "projects");
    fs::remove(dir / "sonvero.db");
    const pid_t pid = bench::start_service(binary, PORT);
    Run run;
    try {
        json create = json::object();
        create["video_path"] = video.string();
        create["target_language"] = "fr";
        const json project = request("POST", "/api/v1/projects", create);
        run.before_kib = status_kib(pid, "VmRSS");
        json body = json::object();
        body["project_id"] = project.at("id");
        const double cpu_before = cpu_seconds(pid);
        const auto start = Clock::now();
        const json job = request("POST", "/api/v1/jobs/bg-separation", body);
        const std::string target = "/api/v1/jobs/" + std::to_string(job.at("id").get<long>());
        json state;
        for (;;) {
            state = request("GET", target, json());
            const std::string status = state.at("status");
            if (status != "pending" && status != "running") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        run.seconds = seconds_since(start);
        run.cpu = cpu_seconds(pid) - cpu_before;
        run.peak_kib = status_kib(pid, "VmHWM");
        if (state.at("status") != "done") throw std::runtime_error("the job ended " + state.dump());
    } catch (...) {
        bench::stop_service(pid);
        throw;
    }
    bench::stop_service(pid);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <service-binary> [minutes...]\n", argv[0]);
        return 2;
    }
    std::vector<double> lengths;
    for (int i = 2; i < argc; ++i) lengths.push_back(std::atof(argv[i]));
    if (lengths.empty()) lengths = {10.0, 60.0};
    const fs::path dir = fs::temp_directory_path() / ("sonvero-bench-sep-" + std::to_string(::getpid()));
    fs::create_directories(dir / "tmp");
    std::ofstream(dir / "config.yaml") << "mode: production\nserver:\n  port: " << PORT
                                       << "\ndatabase:\n  path: " << (dir / "sonvero.db").string()
                                       << "\nprojects:\n  base_path: " << (dir / "projects").string()
                                       << "\nservices:\n  audio_separation:\n    provider: demucs\n    model: centre\n";
    ::setenv("SONVERO_CONFIG_PATH", (dir / "config.yaml").c_str(), 1);
    ::setenv("SONVERO_LOG_DIR", (dir / "logs").c_str(), 1);
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);

    int status = 0;
    try {
        for (double minutes : lengths) {
            const fs::path video = dir / "talk.mp4";
            std::printf("making %.1f min of video with 44.1 kHz stereo sound...\n", minutes);
            std::fflush(stdout);
            make_video(video, minutes);
            const Run r = separate(argv[1], dir, video);
            std::printf("%5.1f min: job %.1f s, %.3f s per minute of audio (CPU of the service and its ffmpeg "
                        "children: %.3f s per minute); service peak RSS %.1f MiB (%.1f MiB before the job)\n",
                        minutes, r.seconds, r.seconds / minutes, r.cpu / minutes, r.peak_kib / 1024.0,
                        r.before_kib / 1024.0);
            std::fflush(stdout);
            fs::remove(video);
        }

        const std::size_t n = 44100 * 60;
        std::vector<float> left(n), right(n), centre(n, 0.0f);
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0.0f, 0.05f);
        for (std::size_t i = 0; i < n; ++i) {
            const float mid = 0.2f * std::sin(2.0f * float(M_PI) * 200.0f * float(i) / 44100.0f);
            left[i] = mid + noise(rng);
            right[i] = mid + noise(rng);
        }
        const auto model_start = Clock::now();
        sonvero::separation::CentreExtractionModel::extract_centre(left.data(), right.data(), n, centre.data());
        std::printf("centre model alone: %.3f s per minute of audio\n", seconds_since(model_start));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_separation: %s\n", e.what());
        status = 1;
    }
    fs::remove_all(dir);
    return status;
}
