#pragma once
// The commands: dub a video through the API, and show projects and jobs.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/client.hpp"

namespace sonvero::cli {

// Set by the SIGINT/SIGTERM handler; holds the signal's number.
using Interrupt = volatile std::sig_atomic_t;

struct DubOptions {
    std::filesystem::path video;
    std::string to;
    std::optional<std::string> from;
    std::optional<std::filesystem::path> out;  // default: VIDEO with ".LANG.mp4"
    bool keep_background = false;
    std::optional<std::string> voice;
    // The transcript comes from subtitles instead of recognition: a file, "stream:N" (a
    // subtitle stream of the video) or "auto" (its first text stream in the source language).
    std::optional<std::string> subtitles;
    bool burn = false;  // draw the translated subtitles into the picture
    bool speakers = false;  // find the speakers and give each a voice of its own
};

// The project's speakers, one line each: "S1  Speaker 1  female  sarah  12 segments  48.2 s".
void print_cast(std::FILE* out, const Json& speakers);

// A --subtitles value: the stream it names, or nothing for a file or "auto".
std::optional<std::int64_t> subtitle_stream_of(const std::string& value);

struct Output {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool terminal = false;
    int width = 80;
};

// What is wrong with the options before anything is asked of the service; nullopt when fine.
std::optional<std::string> check_dub_options(const DubOptions& options);

// Exit status: 0 done, 1 a failed stage or refused request, 128 + signal when interrupted.
int run_dub(const Client& client, const DubOptions& options, const Interrupt& interrupted, const Output& io);
int run_status(const Client& client, std::optional<std::int64_t> project_id, bool json, const Output& io);
int run_jobs(const Client& client, std::int64_t project_id, bool json, const Output& io);

// Where the dubbed video goes, and its two subtitle files beside it.
struct DubPaths {
    std::filesystem::path video, srt, original_srt;
};
DubPaths dub_paths(const std::filesystem::path& video, const std::string& to,
                   const std::optional<std::filesystem::path>& out);

}  // namespace sonvero::cli
