// The timing fit on an offline English-to-Spanish dub: a talk of 45 English sentences with
// natural pauses (their lengths as espeak-ng speaks them at 160 words a minute, pauses of
// 0.25-0.9 s), translated by the service's Apertium provider and spoken by its espeak-ng
// provider. The same project is synthesised with the fit off (clips measured, unchanged) and
// on; for each the timing report gives the clips that overrun their slot, the largest
// speed-up and the largest overlap into the next segment, and the TTS job's wall time (median
// of `runs` forced runs) gives the cost of the fit.
// Usage: bench_timing_fit <service-binary> [runs]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_client.hpp"
#include "host/service_context.hpp"
#include "media/pcm_audio.hpp"
#include "providers/espeak/engine.hpp"
#include "providers/selection.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Each sentence becomes one segment, in this order. Changing, adding or moving a sentence shifts
// the whole timeline, so figures from before and after such an edit cannot be compared.
const std::vector<std::string> TALK = {
    "Good morning everyone, and thank you for coming.",
    "Today I want to talk about how we build software that people use every day.",
    "Most of us started with small programs.",
    "We wrote them for ourselves, and nobody else had to read them.",
    "Then one day somebody else needed the program.",
    "That is when the real work begins.",
    "The first thing you learn is that users do surprising things.",
    "They click buttons twice.",
    "They close the window in the middle of a save.",
    "They open files that you never thought existed.",
    "So the program has to be ready for all of that.",
    "The second thing you learn is that speed matters more than features.",
    "A fast tool with three features beats a slow tool with thirty.",
    "People notice every second they wait.",
    "The third lesson is about the data.",
    "Never lose what the user typed.",
    "If the program crashes, the work must still be there when it starts again.",
    "That sounds simple, but it changes how you write every line.",
    "Let me give you an example from our own project.",
    "We translate the speech in a video into another language.",
    "The new voice has to fit the time of the old one.",
    "Spanish is usually longer than English.",
    "So a sentence that takes two seconds in English may take two and a half in Spanish.",
    "If we do nothing, the voices overlap.",
    "The viewer hears two people talking at once.",
    "We measured every clip and found that many of them were too long.",
    "The easy fix is to speed everything up.",
    "But a fast voice is hard to follow.",
    "So we speed up only what needs it, and only a little.",
    "When that is not enough, we ask for a shorter translation.",
    "The result sounds natural and stays in time with the picture.",
    "Now let me say a few words about testing.",
    "Every change we make runs through hundreds of tests.",
    "Some of them are slow, because they use real audio and real video.",
    "We keep them anyway, because they catch the bugs that matter.",
    "A test that never fails is worth nothing.",
    "We also measure speed and memory on every release.",
    "If something gets slower, we want to know why.",
    "Finally, a word about the people who use our work.",
    "They do not care how clever the code is.",
    "They care whether it works when they need it.",
    "That is the standard we hold ourselves to.",
    "Thank you for listening.",
    "I am happy to take your questions now.",
    "Please use the microphone so that everyone can hear you.",
};

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Any status from 300 up becomes an exception that carries the answer's text, so callers deal only
// with successful replies. An empty body gives a null value, because parsing an empty string would
// throw.
json call(int& fd, const std::string& method, const std::string& target, const std::string& body = "") {
    std::string out;
    const int status = bench::exchange(fd, method, target, body, out);
    if (status >= 300) throw std::runtime_error(method + " " + target + " answered " + std::to_string(status) + ": " + out);
    return out.empty() ? json() : json::parse(out);
}

// Creates the job and waits for its end; returns the wall time.
double run_job(int& fd, const std::string& type, const std::string& body) {
    // The clock starts before the job is created, so the result covers the POST request, the job
    // itself and the polling.
    const auto t0 = std::chrono::steady_clock::now();
    const json job = call(fd, "POST", "/api/v1/jobs/" + type, body);
    const std::string target = "/api/v1/jobs/" + std::to_string(job["id"].get<long>());
    // There is no time limit: the loop ends when the job is done, or by an exception when it
    // failed, was cancelled or a request went wrong.
    for (;;) {
        const json j = call(fd, "GET", target);
        const std::string status = j["status"];
        if (status == "done") return seconds_since(t0);
        // dump() renders whatever JSON type the message has, so a null prints as null instead of
        // causing a conversion error.
        if (status == "failed" || status == "cancelled")
            throw std::runtime_error(type + " job " + status + ": " + j["error_message"].dump());
        // The end of a job is noticed up to about 5 ms late, which matters when very short jobs
        // are compared.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Holds the result of one configuration: the service's own totals as received, next to figures
// that synthesise works out from the single segments.
struct Outcome {
    double median_seconds = 0.0;
    json totals;
    double max_overlap = 0.0;
    double mean_speedup = 0.0;
    int longer_than_segment = 0;  // clips that outlast their segment's own span
};

// Runs one complete service life for one setting of the fit: write the configuration, start,
// optionally translate, repeat the TTS job, read the report, stop. The call with translate set
// must come first, because a later call on the same dir speaks the translations already stored in
// its database.
Outcome synthesise(const char* binary, const fs::path& dir, bool fit, int runs, bool translate) {
    const unsigned short port = 18791;
    // Each call overwrites the file of the one before. The temporary stream is closed at the end
    // of this statement, so the service started below reads the complete text.
    std::ofstream(dir / "config.yaml") << "mode: production\nserver:\n  port: " << port
                                       << "\ndatabase:\n  path: " << (dir / "sonvero.db").string()
                                       << "\nprojects:\n  base_path: " << (dir / "projects").string()
                                       << "\nservices:\n  segment_merger:\n    enabled: false\n"
                                          "  translation:\n    provider: apertium\n"
                                          "  tts:\n    provider: espeak\n    fit:\n      enabled: "
                                       << (fit ? "true" : "false") << "\n";
    ::setenv("SONVERO_CONFIG_PATH", (dir / "config.yaml").c_str(), 1);
    ::setenv("SONVERO_LOG_DIR", (dir / "logs").c_str(), 1);
    const pid_t pid = bench::start_service(binary, port);
    int fd = bench::connect_port(port);
    if (translate) run_job(fd, "translate", R"({"project_id": 1})");
    std::vector<double> times;
    // Every run repeats the job for the same project; force is set so that each run is a forced
    // one and the times are comparable.
    for (int i = 0; i < runs; ++i) times.push_back(run_job(fd, "tts", R"({"project_id": 1, "force": true})"));
    std::sort(times.begin(), times.end());
    Outcome o;
    // With the default of 5 runs this is index 2, the true middle; an even count gives the upper
    // of the two middle values. There must be at least one run, which main ensures.
    o.median_seconds = times[times.size() / 2];
    // Read once after the last run, so the clip figures describe the final state, while the median
    // covers all runs.
    const json report = call(fd, "GET", "/api/v1/projects/1/timing");
    o.totals = report["totals"];
    double sum = 0.0;
    for (const auto& e : report["segments"]) {
        // Values that are not numbers are passed over, so max_overlap stays 0 when no segment
        // reports an overlap.
        if (e["overlap_next_seconds"].is_number())
            o.max_overlap = std::max(o.max_overlap, e["overlap_next_seconds"].get<double>());
        // The two factors multiply into the total speed-up of a clip: a rate of 1.1 and a tempo of
        // 1.05 give 1.155.
        sum += e["rate"].get<double>() * e["tempo"].get<double>();
        // Compares the clip with slot_seconds, separately from the service's own overrun total, so
        // the two counts printed later may differ. A clip of 2.4 s in a slot of 2.0 s counts; one
        // of exactly 2.0 s does not.
        if (e["clip_seconds"].is_number() && e["clip_seconds"].get<double>() > e["slot_seconds"].get<double>())
            ++o.longer_than_segment;
    }
    // The divisor is the number of all listed segments, matching the sum, to which segments
    // without a measured clip contribute too.
    o.mean_speedup = sum / static_cast<double>(report["segments"].size());
    ::close(fd);
    // The service has to be stopped before the next call, which uses the same port and the same
    // database.
    bench::stop_service(pid);
    return o;
}

void print(const char* what, const Outcome& o) {
    const int n = o.totals["with_clip"];
    const int over = o.totals["overrun"];
    // max(1, n) avoids a division by zero when no clip exists, giving 0 %. Otherwise 9 of 45 clips
    // print as 20 %.
    std::printf("%s: %d of %d clips outlast their segment (%.0f %%)\n", what, o.longer_than_segment, n,
                100.0 * o.longer_than_segment / std::max(1, n));
    std::printf("%s: TTS job median %.3f s; %d of %d clips overrun their window (%.0f %%), worst %.2f s; "
                "largest speed-up x%.3f (stretch x%.3f), mean x%.3f; largest overlap into the next segment %.2f s\n",
                what, o.median_seconds, over, n, 100.0 * over / std::max(1, n),
                o.totals["worst_overrun_seconds"].get<double>(), o.totals["largest_speedup"].get<double>(),
                o.totals["largest_tempo"].get<double>(), o.mean_speedup, o.max_overlap);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <service-binary> [runs]\n", argv[0]);
        return 2;
    }
    // The lower bound of 1 also catches text that atoi turns into 0, so the list of times is never
    // empty when its median is taken.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const fs::path dir = fs::temp_directory_path() / ("sonvero-bench-fit-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Everything that can throw after the directory exists runs inside this block, so the handler
    // can remove the directory and report failure through the exit status.
    try {
        // The English talk's timing, as spoken.
        double t = 0.5;
        std::vector<sonvero::Segment> segments;
        {
            // The inner block ends before any service starts, which releases the engine, the
            // session and the context of this process. The segments and t are declared outside
            // because they are printed afterwards.
            auto context = std::make_unique<sonvero::ServiceContext>();
            auto engine = sonvero::espeak_engine();
            const auto voice = engine->voice_for_language("en");
            if (!voice) throw std::runtime_error("espeak-ng has no English voice");
            // A fixed seed gives the same pauses in every execution, so results differ by the
            // service and not by the talk.
            unsigned seed = 7;
            for (const std::string& sentence : TALK) {
                auto clip = engine->synthesize(sentence, *voice, {}, 160);
                // The trimmed length is used, so silence around the speech does not lengthen the
                // segment. The braces evaluate from left to right: the sample rate is read before
                // the samples are moved out.
                const double spoken =
                    sonvero::trim_silence(sonvero::PcmAudio{clip.sample_rate, std::move(clip.samples)}, 0.0).seconds();
                sonvero::Segment s;
                // Stored times are rounded to milliseconds, for example 3.14159 to 3.142, while t
                // itself keeps its full value so that rounding errors do not add up over the talk.
                s.start_time = std::round(t * 1000) / 1000;
                s.end_time = std::round((t + spoken) * 1000) / 1000;
                s.original_text = sentence;
                s.status = "transcribed";
                segments.push_back(s);
                // A linear congruential step; unsigned arithmetic wraps around by definition, so
                // the overflow is intended. The low bits of such a generator repeat quickly, which
                // is why the next line shifts them away.
                seed = seed * 1103515245u + 12345u;
                // The pause is 0.25 s plus 0 to 999 thousandths of 0.65 s, so it stays below 0.9
                // s. From the seed 7 the first step gives 3429651764; shifted by 8 and taken
                // modulo 1000 that is 77, a pause of 0.30005 s.
                t += spoken + 0.25 + 0.65 * static_cast<double>((seed >> 8) % 1000) / 1000.0;
            }
            const fs::path video = dir / "talk.mp4";
            // The picture is plain black, small and quickly encoded, since only the timeline
            // matters. It lasts one second beyond t, so the last segment lies well inside it. No
            // sound track is needed because the segments are inserted ready transcribed.
            bench::must({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                      "color=c=black:s=160x90:r=10:d=" + std::to_string(t + 1.0), "-c:v", "libx264", "-preset",
                      "ultrafast", video.string()});
            // This must be the same path that synthesise writes into config.yaml, or the service
            // would not see the project prepared here.
            sonvero::init_db_at((dir / "sonvero.db").string(), false);
            sonvero::Session s = sonvero::get_db();
            sonvero::WriteTransaction tx(s);
            sonvero::Project p;
            p.video_path = video.string();
            p.source_language = "en";
            p.target_language = "es";
            p.status = "transcribed";
            sonvero::insert_project(tx, p);
            // The project's id is available only after insert_project, and the segments need it
            // before they are inserted. Both go into one transaction, so the service finds either
            // the whole talk or nothing.
            for (auto& seg : segments) seg.project_id = p.id;
            sonvero::insert_segments(tx, segments);
            tx.commit();
        }
        std::printf("%zu English sentences over %.1f s\n", segments.size(), t);
        // The order matters: this call translates, and the one with the fit on reuses that stored
        // text, so both start from the same translation.
        const Outcome off = synthesise(argv[1], dir, false, runs, true);
        print("fit off", off);
        const Outcome on = synthesise(argv[1], dir, true, runs, false);
        print("fit on ", on);
        // Compares the two medians: 3.0 s with the fit against 2.5 s without it prints x1.20.
        std::printf("fit cost: TTS job x%.2f the time without it\n", on.median_seconds / off.median_seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_timing_fit: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
