/*
 * Builds small media files and inspects them by running ffmpeg and ffprobe as child processes.
 * Each helper assembles an argument list, passes it to run_tool, and turns the exit code and
 * captured text into a value or an exception. The picture and directory-listing helpers work
 * without a child. No state is kept between calls, and each one blocks until its program ends or
 * the two-minute limit passes.
 */
#include "support/media_files.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace sonvero::test {

// Output goes to files rather than pipes, so a child that prints a lot cannot block on a full pipe
// while this thread waits. The files vanish with scratch on return, hence both are read into the
// result first.
ToolResult run_tool(const std::vector<std::string>& argv) {
    TempDir scratch("sonvero-tool");
    SpawnOptions options;
    options.stdout_file = scratch / "out";
    options.stderr_file = scratch / "err";
    const pid_t pid = spawn_process(argv, options);
    const auto status = wait_process(pid, std::chrono::minutes(2));
    if (!status) throw std::runtime_error("tool did not finish: " + argv.front());
    ToolResult r;
    // A child ended by a signal has no exit code and reports -1, which callers treat as failure
    // like any other nonzero value.
    r.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    r.out = read_file(scratch / "out");
    r.err = read_file(scratch / "err");
    return r;
}

namespace {
void must_run(const std::vector<std::string>& argv) {
    const ToolResult r = run_tool(argv);
    if (r.exit_code != 0) throw std::runtime_error(argv.front() + " failed: " + r.err);
}
// Always six decimals, so 1.5 becomes "1.500000".
std::string num(double v) { return std::to_string(v); }
}  // namespace

void make_video(const fs::path& path, double seconds, bool with_audio) {
    std::vector<std::string> argv{"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                  "testsrc=size=160x120:rate=10:duration=" + num(seconds)};
    if (with_audio) {
        // The second input has to come before the codec options: ffmpeg applies options to the
        // next file named, and from here on that is the output.
        for (const std::string a : {"-f", "lavfi", "-i"}) argv.push_back(a);
        argv.push_back("sine=frequency=440:sample_rate=44100:duration=" + num(seconds));
    }
    // testsrc delivers RGB pictures; yuv420p makes the encoder store ordinary 4:2:0 H.264.
    for (const std::string a : {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}) argv.push_back(a);
    if (with_audio)
        for (const std::string a : {"-c:a", "aac", "-shortest"}) argv.push_back(a);
    argv.push_back(path.string());
    must_run(argv);
}

void make_tone(const fs::path& path, double seconds, int frequency, int sample_rate, int channels) {
    // The sine source is mono, so -ac spreads it over the requested channels. ffmpeg picks the
    // container from the path's extension, so pass a .wav name to get a WAV file.
    must_run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
              "sine=frequency=" + std::to_string(frequency) + ":sample_rate=" + std::to_string(sample_rate) +
                  ":duration=" + num(seconds),
              "-ac", std::to_string(channels), "-c:a", "pcm_s16le", path.string()});
}

// Turns ffprobe's JSON into one StreamInfo per stream, in file order. Fields ffprobe leaves out
// keep their defaults, as width and height do for an audio stream.
std::vector<StreamInfo> probe_streams(const fs::path& path, bool count_frames) {
    std::vector<std::string> argv{"ffprobe", "-v", "error", "-show_streams", "-of", "json"};
    if (count_frames) argv.push_back("-count_frames");
    argv.push_back(path.string());
    const ToolResult r = run_tool(argv);
    if (r.exit_code != 0) throw std::runtime_error("ffprobe failed: " + r.err);
    const auto j = nlohmann::json::parse(r.out);
    std::vector<StreamInfo> out;
    for (const auto& s : j.value("streams", nlohmann::json::array())) {
        StreamInfo info;
        info.codec_type = s.value("codec_type", "");
        info.codec_name = s.value("codec_name", "");
        // ffprobe writes duration, nb_read_frames and sample_rate as JSON strings but channels,
        // width and height as numbers, hence the two ways of reading.
        if (s.contains("duration")) info.duration = std::stod(s["duration"].get<std::string>());
        if (s.contains("nb_read_frames")) info.frames = std::stoll(s["nb_read_frames"].get<std::string>());
        info.channels = s.value("channels", 0);
        if (s.contains("sample_rate")) info.sample_rate = std::stoi(s["sample_rate"].get<std::string>());
        info.width = s.value("width", 0);
        info.height = s.value("height", 0);
        // Streams without tags fall back to an empty object, so the look-ups below give "" instead
        // of throwing.
        const auto tags = s.value("tags", nlohmann::json::object());
        info.language = tags.value("language", "");
        info.handler_name = tags.value("handler_name", "");
        info.is_default = s.value("disposition", nlohmann::json::object()).value("default", 0) == 1;
        out.push_back(info);
    }
    return out;
}

// With -ss before -i ffmpeg seeks in the input and then decodes one frame. A position past the end
// can still exit with 0 but writes no picture, so empty output counts as failure too. A 160x120
// frame gives 57600 bytes.
std::string frame_rgb(const fs::path& path, double seconds) {
    const ToolResult r = run_tool({"ffmpeg", "-v", "error", "-ss", num(seconds), "-i", path.string(), "-frames:v", "1",
                                   "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (r.exit_code != 0 || r.out.empty()) throw std::runtime_error("frame extraction failed: " + r.err);
    return r.out;
}

// A pixel counts once, by its largest channel difference: 100 against 149 is 49 and counts, 100
// against 148 is 48 and does not. Two empty pictures give 0.0.
double differing_pixel_share(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.size() % 3 != 0) throw std::runtime_error("pictures of different sizes");
    const std::size_t n = a.size() / 3;
    std::size_t differing = 0;
    for (std::size_t px = 0; px < n; ++px) {
        int d = 0;
        // The casts matter where char is signed: byte 200 would read as -56 and distort the
        // difference.
        for (std::size_t c = 0; c < 3; ++c)
            d = std::max(d, std::abs(static_cast<unsigned char>(a[3 * px + c]) - static_cast<unsigned char>(b[3 * px + c])));
        if (d > 48) ++differing;
    }
    return n ? static_cast<double>(differing) / static_cast<double>(n) : 0.0;
}

// The index starts at 0, so 1 maps "0:s:1", the second subtitle stream.
std::string subtitle_text(const fs::path& path, int index) {
    const ToolResult r = run_tool(
        {"ffmpeg", "-v", "error", "-i", path.string(), "-map", "0:s:" + std::to_string(index), "-f", "srt", "-"});
    if (r.exit_code != 0) throw std::runtime_error("subtitle extraction failed: " + r.err);
    return r.out;
}

// The output options strip section and key, leaving a bare number. std::stod throws when ffprobe
// prints something else, such as "N/A".
double media_duration(const fs::path& path) {
    const ToolResult r = run_tool({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                   "default=noprint_wrappers=1:nokey=1", path.string()});
    if (r.exit_code != 0) throw std::runtime_error("ffprobe failed: " + r.err);
    return std::stod(r.out);
}

// ffmpeg can report damaged data and still exit with 0, so stderr must be empty as well; -v error
// keeps ordinary messages out of it.
bool decodes_cleanly(const fs::path& path) {
    const ToolResult r = run_tool({"ffmpeg", "-v", "error", "-i", path.string(), "-f", "null", "-"});
    return r.exit_code == 0 && r.err.empty();
}

// There is no "-v error" here because volumedetect reports at info level, and silencing that would
// remove the line parsed below.
double audio_peak_db(const fs::path& path, double from_seconds, double length) {
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-ss", num(from_seconds)};
    // Without -t the measurement runs to the end of the file; zero and negative lengths both mean
    // that.
    if (length > 0) {
        argv.push_back("-t");
        argv.push_back(num(length));
    }
    const std::vector<std::string> rest{"-i", path.string(), "-vn", "-af", "volumedetect", "-f", "null", "-"};
    argv.insert(argv.end(), rest.begin(), rest.end());
    const ToolResult r = run_tool(argv);
    if (r.exit_code != 0) throw std::runtime_error("ffmpeg volumedetect failed: " + r.err);
    const auto at = r.err.find("max_volume:");
    if (at == std::string::npos) throw std::runtime_error("no max_volume in: " + r.err);
    // 11 is the length of "max_volume:". std::stod skips the space and stops at the unit, so
    // "max_volume: -18.1 dB" gives -18.1.
    return std::stod(r.err.substr(at + 11));
}

// Directory iteration has no defined order, so sorting makes results comparable. Subdirectories
// are listed but not entered.
std::vector<std::string> list_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace sonvero::test
