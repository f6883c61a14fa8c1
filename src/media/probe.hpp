#pragma once
// Media duration by ffprobe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/abort_token.hpp"

namespace sonvero {

// The file's duration in seconds. When ffprobe gives no usable duration, fails with
// "Cannot read the duration of {file}: {ffprobe's reason, one line}". A missing ffprobe
// program is an error for the caller too.
boost::asio::awaitable<double> get_video_duration(std::string video_path, AbortToken abort = AbortToken());

// The file's duration, or nothing when it is not a regular file or ffprobe finds none.
boost::asio::awaitable<std::optional<double>> probe_duration(std::string path, AbortToken abort = AbortToken());

// True when ffprobe can read the file as media with at least one stream. Only regular files
// are given to it: a named pipe would keep it waiting forever.
boost::asio::awaitable<bool> is_readable_media(std::string path);

// The duration member of ffprobe's JSON output, or nothing.
std::optional<double> parse_ffprobe_duration(const std::string& ffprobe_stdout);

// A subtitle stream of a media file. `index` counts subtitle streams only, as ffmpeg's `0:s:N`
// does; `text` is false for subtitles drawn as images (Blu-ray, DVD, DVB), which have no text.
struct SubtitleStream {
    int index = 0;
    std::string codec;
    std::optional<std::string> language;
    std::optional<std::string> title;
    bool text = true;
};

// The subtitle streams in ffprobe's JSON `streams` output, in file order.
std::vector<SubtitleStream> parse_subtitle_streams(const std::string& ffprobe_stdout);

// The file's subtitle streams. Fails with "Cannot read the streams of {file}: {reason}" when
// ffprobe cannot read the file.
boost::asio::awaitable<std::vector<SubtitleStream>> probe_subtitle_streams(std::string path,
                                                                         AbortToken abort = AbortToken());

// Why stream `index` of these cannot be imported as text: there is none such, or it is made of
// images; nothing when it can.
std::optional<std::string> stream_refusal(const std::vector<SubtitleStream>& streams, std::int64_t index);

// The text of subtitle stream `index` (counted as in SubtitleStream) converted by ffmpeg into
// `format` ("srt", "webvtt" or "ass"). Fails with "Cannot read subtitle stream N of {file}:
// {reason}".
boost::asio::awaitable<std::string> extract_subtitle_stream(std::string path, int index, std::string format,
                                                            AbortToken abort = AbortToken());

}  // namespace sonvero
