/*
 * Asks ffprobe and ffmpeg about media files and turns their output into durations, subtitle stream
 * lists and subtitle text. Each coroutine builds an argument list, awaits the process and hands
 * its standard output to a parser that does no I/O. Where a failure is reported as an exception,
 * its message carries the one-line cause drawn from standard error. A stream's index from the
 * listing is what the refusal check and the extraction expect.
 */
#include "media/probe.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/ffmpeg_errors.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"

namespace sonvero {

std::optional<double> parse_ffprobe_duration(const std::string& out) {
    // With exceptions turned off, malformed or empty output yields a discarded value, which the
    // next line turns into nothing.
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto format = j.find("format");
    if (format == j.end() || !format->is_object()) return std::nullopt;
    auto duration = format->find("duration");
    if (duration == format->end()) return std::nullopt;
    // ffprobe writes the duration as a string such as "12.480000"; a plain number is accepted as
    // well.
    if (duration->is_number()) return duration->get<double>();
    if (!duration->is_string()) return std::nullopt;
    const std::string& text = duration->get_ref<const std::string&>();
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole string has to be a number: "N/A" fails at its first character, and "12s" is
    // refused for what follows the 12.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::vector<SubtitleStream> parse_subtitle_streams(const std::string& out) {
    // Bitmap formats; every other subtitle codec ffmpeg knows carries text.
    static const char* const kImageCodecs[] = {"hdmv_pgs_subtitle", "dvd_subtitle", "dvb_subtitle", "xsub",
                                               "dvb_teletext"};
    std::vector<SubtitleStream> found;
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("streams") || !j["streams"].is_array()) return found;
    // A missing key, a value that is no string and an empty string all count as absent, so callers
    // see one kind of "not given".
    auto text_of = [](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
        return to_valid_utf8(it->get<std::string>());
    };
    for (const auto& stream : j["streams"]) {
        // An absent codec_type compares unequal to the text, so such a stream is skipped too.
        if (!stream.is_object() || text_of(stream, "codec_type") != "subtitle") continue;
        SubtitleStream s;
        // The position among the subtitle streams kept so far, taken before this one is added. In
        // a file of video, audio and two subtitle streams, those two get 0 and 1, not 2 and 3.
        s.index = static_cast<int>(found.size());
        s.codec = text_of(stream, "codec_name").value_or("unknown");
        if (auto tags = stream.find("tags"); tags != stream.end() && tags->is_object()) {
            s.language = text_of(*tags, "language");
            s.title = text_of(*tags, "title");
        }
        // A codec that is not on the list counts as text, and that includes the "unknown" put in
        // for a missing name.
        s.text = std::find(std::begin(kImageCodecs), std::end(kImageCodecs), s.codec) == std::end(kImageCodecs);
        found.push_back(std::move(s));
    }
    return found;
}

namespace {
// Outside the coroutine: GCC 12 mishandles initializer lists in coroutine frames.
std::vector<std::string> ffprobe_args(const std::string& video_path) {
    return {"ffprobe", "-v", "error", "-print_format", "json", "-show_format", video_path};
}
std::vector<std::string> subtitle_stream_args(const std::string& path) {
    return {"ffprobe", "-v", "error", "-print_format", "json", "-show_entries",
            "stream=codec_type,codec_name:stream_tags=language,title", path};
}
// The index goes into ffmpeg's 0:s:N selector, and the final "-" sends the converted text to
// standard output. -nostdin keeps ffmpeg from reading the terminal's input.
std::vector<std::string> subtitle_extract_args(const std::string& path, int index, const std::string& format) {
    return {"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:s:" + std::to_string(index), "-f", format, "-"};
}
// Prints the bare type of each stream, one to a line, so a file without streams leaves the output
// blank.
std::vector<std::string> stream_list_args(const std::string& path) {
    return {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", path};
}
}  // namespace

// Judges by whether a duration can be parsed, not by the exit code. The path is taken by value, as
// in the other coroutines here, because the frame must own it while the process runs.
boost::asio::awaitable<double> get_video_duration(std::string video_path, AbortToken abort) {
    auto result = co_await run_process(ffprobe_args(video_path), std::move(abort));
    if (auto d = parse_ffprobe_duration(result.stdout_text)) co_return *d;
    // The log gets the whole of standard error, the exception just its cause.
    get_logger("sonvero.media")->warn("Could not get video duration of {}: {}", video_path,
                                      to_valid_utf8(result.stderr_text));
    const std::string cause = ffmpeg_failure_cause(result.stderr_text);
    throw std::runtime_error("Cannot read the duration of " + video_path + ": " +
                             (cause.empty() ? "ffprobe found none" : cause));
}

boost::asio::awaitable<std::optional<double>> probe_duration(std::string path, AbortToken abort) {
    std::error_code ec;
    // The error_code form makes a missing or inaccessible path a plain false instead of an
    // exception.
    if (!std::filesystem::is_regular_file(path, ec)) co_return std::nullopt;
    auto result = co_await run_process(ffprobe_args(path), std::move(abort));
    co_return parse_ffprobe_duration(result.stdout_text);
}

boost::asio::awaitable<bool> is_readable_media(std::string path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) co_return false;
    auto result = co_await run_process(stream_list_args(path));
    // Both conditions matter: the exit code tells that the file was read, the non-blank output
    // that it has a stream.
    co_return result.exit_code == 0 && result.stdout_text.find_first_not_of(" \r\n") != std::string::npos;
}

boost::asio::awaitable<std::vector<SubtitleStream>> probe_subtitle_streams(std::string path, AbortToken abort) {
    auto result = co_await run_process(subtitle_stream_args(path), std::move(abort));
    // Checked before parsing, since the parser answers bad output with an empty list, and an
    // unreadable file would pass for one without subtitles.
    if (result.exit_code != 0) {
        const std::string cause = ffmpeg_failure_cause(result.stderr_text);
        throw std::runtime_error("Cannot read the streams of " + path + ": " +
                                 (cause.empty() ? "ffprobe failed" : cause));
    }
    co_return parse_subtitle_streams(result.stdout_text);
}

// Takes a 64-bit index, so a number too large for int can be refused before it is narrowed for the
// extraction. Negative and too large ones match no stream and get the last message, which also
// tells how many there are.
std::optional<std::string> stream_refusal(const std::vector<SubtitleStream>& streams, std::int64_t index) {
    for (const auto& s : streams) {
        if (s.index != index) continue;
        if (s.text) return std::nullopt;
        return "Subtitle stream " + std::to_string(index) + " is made of images; only text subtitles can be imported";
    }
    return "The video has no subtitle stream " + std::to_string(index) + " (it has " + std::to_string(streams.size()) + ")";
}

boost::asio::awaitable<std::string> extract_subtitle_stream(std::string path, int index, std::string format,
                                                            AbortToken abort) {
    auto result = co_await run_process(subtitle_extract_args(path, index, format), std::move(abort));
    // Output that came before a failure is discarded, so a partly converted subtitle is not
    // returned.
    if (result.exit_code != 0) {
        const std::string cause = ffmpeg_failure_cause(result.stderr_text);
        throw std::runtime_error("Cannot read subtitle stream " + std::to_string(index) + " of " + path + ": " +
                                 (cause.empty() ? "ffmpeg failed" : cause));
    }
    // A member of a local is not moved implicitly, so without std::move the whole text would be
    // copied.
    co_return std::move(result.stdout_text);
}

}  // namespace sonvero
