#pragma once
// Media duration by ffprobe.

#include <optional>
#include <string>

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

}  // namespace sonvero
