#include "media/probe.hpp"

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
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto format = j.find("format");
    if (format == j.end() || !format->is_object()) return std::nullopt;
    auto duration = format->find("duration");
    if (duration == format->end()) return std::nullopt;
    if (duration->is_number()) return duration->get<double>();
    if (!duration->is_string()) return std::nullopt;
    const std::string& text = duration->get_ref<const std::string&>();
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

namespace {
// Outside the coroutine: GCC 12 mishandles initializer lists in coroutine frames.
std::vector<std::string> ffprobe_args(const std::string& video_path) {
    return {"ffprobe", "-v", "error", "-print_format", "json", "-show_format", video_path};
}
std::vector<std::string> stream_list_args(const std::string& path) {
    return {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", path};
}
}  // namespace

boost::asio::awaitable<double> get_video_duration(std::string video_path, AbortToken abort) {
    auto result = co_await run_process(ffprobe_args(video_path), std::move(abort));
    if (auto d = parse_ffprobe_duration(result.stdout_text)) co_return *d;
    get_logger("sonvero.media")->warn("Could not get video duration of {}: {}", video_path,
                                      to_valid_utf8(result.stderr_text));
    const std::string cause = ffmpeg_failure_cause(result.stderr_text);
    throw std::runtime_error("Cannot read the duration of " + video_path + ": " +
                             (cause.empty() ? "ffprobe found none" : cause));
}

boost::asio::awaitable<std::optional<double>> probe_duration(std::string path, AbortToken abort) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) co_return std::nullopt;
    auto result = co_await run_process(ffprobe_args(path), std::move(abort));
    co_return parse_ffprobe_duration(result.stdout_text);
}

boost::asio::awaitable<bool> is_readable_media(std::string path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) co_return false;
    auto result = co_await run_process(stream_list_args(path));
    co_return result.exit_code == 0 && result.stdout_text.find_first_not_of(" \r\n") != std::string::npos;
}

}  // namespace sonvero
