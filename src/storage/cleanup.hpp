#pragma once
// Clears what earlier runs of a stage derived (rows, field values, files) before the stage
// runs again. Each operation works in the caller's write transaction and never commits.
//
// The operations are synchronous on purpose: they write and delete while the session holds
// its write transaction, and nothing may suspend in that stretch.
//
// A missing project only logs a warning; missing files and directories are skipped. A file
// that exists but cannot be deleted throws (files deleted before stay deleted; the
// session's changes are left uncommitted for the caller to roll back).

#include <cstdint>
#include <filesystem>
#include <string>

#include "storage/project_paths.hpp"

namespace sonvero {

class Session;
class WriteTransaction;
struct Project;

class CleanupService {
public:
    // Reads projects.base_path from the configuration now.
    explicit CleanupService(WriteTransaction& tx);

    // A new recognition replaces every segment: raw_asr.json, the checkpoint, every language
    // directory (everything in the project directory but audio/), segments, raw segments and
    // history go; status "created"; the project's segments take a new generation.
    void cleanup_for_asr(std::int64_t project_id);
    // Every translation is made again: clips and output of the target language, history,
    // translations and clip paths go; segments become "transcribed".
    void cleanup_for_translate(std::int64_t project_id);
    // Every clip is made again: clips and output of the target language, clip paths go;
    // "tts_done" segments become "translated".
    void cleanup_for_tts(std::int64_t project_id);
    // A new render replaces the output of the target language.
    void cleanup_for_render(std::int64_t project_id);
    // An incremental stage makes the final output stale; segment data stays.
    void cleanup_output_only(std::int64_t project_id);

private:
    std::filesystem::path get_project_dir(const Project& project) const;
    ProjectPaths get_project_paths(const Project& project, const std::string& target_language) const;
    void clear_output_dir(const ProjectPaths& paths) const;
    void clear_segments_dir(const ProjectPaths& paths) const;

    WriteTransaction& tx_;
    Session& db_;
    std::filesystem::path base_path_;
};

}  // namespace sonvero
