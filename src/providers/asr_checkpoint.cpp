/*
 * Keeps the progress of a chunked recognition on disk as one JSON object, so that a run with the
 * same video path and chunk length can pick it up again. Saving serialises the caller's whole
 * state and renames a temporary file over the old one. Loading parses the file, compares its
 * identifying members and only then converts the rest. No progress stays in memory between calls,
 * so the caller passes everything to each save. Keys written by checkpoint_text must match those
 * from_json reads.
 */
#include "providers/asr_checkpoint.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "util/json_parse.hpp"
#include "util/json_text.hpp"
#include "util/log.hpp"

namespace sonvero {

namespace fs = std::filesystem;

namespace {

constexpr const char* CHECKPOINT_FILE = "asr_checkpoint.json";

std::shared_ptr<spdlog::logger> asr_checkpoint_log() { return get_logger("sonvero.asr"); }

// Members with the types of the format; throws nlohmann type errors otherwise.
ASRCheckpoint from_json(const nlohmann::json& j) {
    ASRCheckpoint c;
    c.version = j.at("version").get<int>();
    c.video_path = j.at("video_path").get<std::string>();
    const auto& duration = j.at("video_duration");
    if (!duration.is_number()) throw std::invalid_argument("video_duration is not a number");
    c.video_duration = duration.get<double>();
    c.chunk_seconds = j.at("chunk_seconds").get<int>();
    for (const auto& n : j.at("completed_chunks")) {
        // Without this check get<int>() would quietly turn 2.5 into 2 and true into 1, marking the
        // wrong chunk as done.
        if (!n.is_number_integer()) throw std::invalid_argument("completed_chunks holds a non-integer");
        c.completed_chunks.push_back(n.get<int>());
    }
    const auto& language = j.at("detected_language");
    if (!language.is_null()) c.detected_language = language.get<std::string>();
    for (const auto& s : j.at("segments")) {
        const auto& start = s.at("start_time");
        const auto& end = s.at("end_time");
        if (!start.is_number() || !end.is_number()) throw std::invalid_argument("segment time is not a number");
        c.segments.push_back({start.get<double>(), end.get<double>(), s.at("text").get<std::string>()});
    }
    return c;
}

// A single write may take only part of the text: if 60 of 100 bytes go out, the next pass sends
// the remaining 40 from offset 60. On false, part of the text may already be in the file.
bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<fs::path> get_checkpoint_path(const std::optional<std::string>& save_audio_path) {
    if (!save_audio_path) return std::nullopt;
    // The weakly canonical form accepts a save path that does not exist yet. Without links,
    // "/p/audio/a.wav" gives "/p/asr_checkpoint.json".
    const fs::path resolved = fs::weakly_canonical(fs::absolute(*save_audio_path));
    return resolved.parent_path().parent_path() / CHECKPOINT_FILE;
}

std::string checkpoint_text(const ASRCheckpoint& data) {
    // The ordered type keeps insertion order; plain nlohmann::json would sort the keys.
    nlohmann::ordered_json j;
    j["version"] = data.version;
    j["video_path"] = data.video_path;
    j["video_duration"] = data.video_duration;
    j["chunk_seconds"] = data.chunk_seconds;
    j["completed_chunks"] = data.completed_chunks;
    // Written as null rather than left out, because from_json throws when the key is absent.
    j["detected_language"] = data.detected_language ? nlohmann::ordered_json(*data.detected_language) : nullptr;
    j["segments"] = nlohmann::ordered_json::array();
    for (const auto& s : data.segments) {
        nlohmann::ordered_json segment;
        segment["start_time"] = s.start_time;
        segment["end_time"] = s.end_time;
        segment["text"] = s.text;
        j["segments"].push_back(std::move(segment));
    }
    return dump_utf8_line(j);
}

std::optional<ASRCheckpoint> load_checkpoint(const std::optional<fs::path>& path, const std::string& video_path,
                                             int chunk_seconds) {
    if (!path) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(*path, ec)) return std::nullopt;

    nlohmann::json j;
    try {
        std::ifstream in(*path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open");
        std::ostringstream text;
        text << in.rdbuf();
        if (in.bad()) throw std::runtime_error("cannot read");
        j = parse_json(text.str());
        // Valid JSON of another kind counts as a damaged file and is logged, instead of passing as
        // a quiet mismatch below.
        if (!j.is_object()) throw std::runtime_error("not an object");
    } catch (const std::exception&) {
        asr_checkpoint_log()->warn("Failed to read ASR checkpoint, starting fresh");
        return std::nullopt;
    }

    // These checks come before the conversion, so a checkpoint of another run or version is turned
    // down without a warning.
    const auto version = j.find("version");
    const auto stored_video = j.find("video_path");
    const auto stored_chunk = j.find("chunk_seconds");
    if (version == j.end() || !version->is_number() || *version != 1) return std::nullopt;
    if (stored_video == j.end() || !stored_video->is_string() || *stored_video != video_path) return std::nullopt;
    if (stored_chunk == j.end() || !stored_chunk->is_number() || *stored_chunk != chunk_seconds) return std::nullopt;

    try {
        return from_json(j);
    } catch (const std::exception&) {
        asr_checkpoint_log()->warn("Failed to read ASR checkpoint, starting fresh");
        return std::nullopt;
    }
}

void save_checkpoint(const std::optional<fs::path>& path, const ASRCheckpoint& data) {
    if (!path) return;
    const fs::path dir = path->parent_path();
    if (!dir.empty()) fs::create_directories(dir);
    // Built before the temporary file exists, so an exception here leaves nothing behind.
    const std::string text = checkpoint_text(data);

    std::string temp = (dir / ".asr_ckpt_XXXXXX.json").string();
    // The 5 is the length of ".json"; the call overwrites the X's in temp, which then holds the
    // real name for the rename and unlink.
    const int fd = ::mkostemps(temp.data(), 5, O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot create checkpoint file in " + dir.string());
    const bool written = write_all(fd, text);
    // Closed even after a failed write, to release the descriptor; close can itself report a write
    // error. Until the rename succeeds, the previous checkpoint stays untouched.
    const bool closed = ::close(fd) == 0;
    if (written && closed && ::rename(temp.c_str(), path->c_str()) == 0) return;
    asr_checkpoint_log()->warn("Failed to write ASR checkpoint");
    ::unlink(temp.c_str());
}

void clear_checkpoint(const std::optional<fs::path>& path) {
    if (!path) return;
    fs::remove(*path);  // false when already gone; throws for any other failure
}

}  // namespace sonvero
