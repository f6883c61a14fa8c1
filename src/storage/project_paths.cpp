/*
 * Lays out where a project's files live on disk and saves and loads the workspace of one language.
 * Constructing a ProjectPaths only computes paths: audio and the raw recognition file sit directly
 * under the project directory, while segments, output and the workspace sit under a directory per
 * language. Directories appear when ensure_dirs() or save_workspace() runs. Names built from
 * outside text pass through helpers first: video names are reduced to a small character set, and
 * language names must be a single path component.
 */
#include "storage/project_paths.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "storage/records.hpp"
#include "util/json_parse.hpp"
#include "util/json_text.hpp"
#include "util/log.hpp"
#include "util/temp_file.hpp"
#include "util/time_format.hpp"

namespace sonvero {

namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> project_paths_log() { return get_logger("sonvero.paths"); }

// Last component of the path, ignoring empty and "." components (trailing separators).
std::string_view last_component(std::string_view path) {
    // Each round looks at the text after the last slash and cuts it off if it is empty or ".". For
    // "/a/b/./" the names seen are "", "." and then "b", which is returned. A path of slashes
    // alone gives an empty view. The result points into the argument and must not outlive it.
    while (!path.empty()) {
        const auto slash = path.rfind('/');
        const std::string_view name =
            slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (!name.empty() && name != ".") return name;
        if (slash == std::string_view::npos) break;
        path = path.substr(0, slash);
    }
    return {};
}

// The name without its final extension; a dot that is the first or last character does
// not start an extension.
std::string_view stem_of(std::string_view name) {
    // "clip.final.mp4" becomes "clip.final", while ".env" and "clip." stay whole.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return name;
    return name.substr(0, dot);
}

bool is_allowed(char c) {
    // Explicit ASCII ranges keep the answer independent of the locale and also work where char is
    // signed and bytes above 127 are negative.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
}

bool is_trimmed(char c) { return c == '_' || c == '-'; }

std::string_view trim(std::string_view s, bool front) {
    if (front) {
        while (!s.empty() && is_trimmed(s.front())) s.remove_prefix(1);
    }
    while (!s.empty() && is_trimmed(s.back())) s.remove_suffix(1);
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "YYYY-MM-DD" from stored text that begins with it.
std::string date_of(std::string_view created_at) {
    // Only the shape is tested, and whatever follows the tenth character is ignored: "2024-05-06
    // 07:08:09" gives "2024-05-06".
    if (created_at.size() >= 10 && is_digit(created_at[0]) && is_digit(created_at[1]) &&
        is_digit(created_at[2]) && is_digit(created_at[3]) && created_at[4] == '-' &&
        is_digit(created_at[5]) && is_digit(created_at[6]) && created_at[7] == '-' &&
        is_digit(created_at[8]) && is_digit(created_at[9])) {
        return std::string(created_at.substr(0, 10));
    }
    throw std::invalid_argument("Unrecognised creation time: " + std::string(created_at));
}

// Directory name of a language, refused unless it is one path component.
std::string language_dir_name(std::string_view code) {
    // The check is on the resolved name, because an unknown code comes back unchanged and would be
    // used as a directory name. A separator or ".." could lead out of the project directory, and
    // "." would make the language directory the project directory itself.
    std::string name = ProjectPaths::get_language_name(code);
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\") != std::string::npos) {
        throw InvalidLanguageCode("Invalid target language code: '" + std::string(code) +
                                  "' is not a single path component");
    }
    return name;
}

}  // namespace

// Tests length and characters only, not whether the language is in SUPPORTED_LANGUAGES. Dots and
// slashes are not allowed characters, so a code that passes is also a single path component.
bool is_valid_language_code(std::string_view code) {
    if (code.empty() || code.size() > MAX_LANGUAGE_CODE_LENGTH) return false;
    for (char c : code)
        if (!is_allowed(c)) return false;
    return true;
}

ProjectPaths::ProjectPaths(const fs::path& base_path, std::int64_t project_id,
                           std::string target_language_code,
                           std::optional<std::string> project_dir_name)
    : base(base_path / (project_dir_name ? *project_dir_name : std::to_string(project_id))),
      target_language(std::move(target_language_code)) {
    audio = base / "audio";
    raw_asr_file = base / "raw_asr.json";
    // Uses the member, since the constructor's parameter has already been moved from. A refused
    // language throws InvalidLanguageCode out of the constructor.
    language_dir = base / language_dir_name(target_language);
    segments = language_dir / "segments";
    output = language_dir / "output";
    workspace_file = language_dir / "workspace.json";
}

std::string ProjectPaths::sanitize_component(std::string_view name) {
    // Byte-wise is enough: every byte of a non-ASCII character is outside the allowed set,
    // so runs of them collapse exactly as runs of characters would.
    std::string replaced;
    // A run of disallowed bytes becomes one underscore: "My  Clip (1)" turns into "My_Clip_1_"
    // and, after trimming, "My_Clip_1". Underscores already in the name are allowed characters and
    // are not collapsed.
    bool in_run = false;
    for (char c : name) {
        if (is_allowed(c)) {
            replaced += c;
            in_run = false;
        } else if (!in_run) {
            replaced += '_';
            in_run = true;
        }
    }
    std::string_view s = trim(replaced, true);
    if (s.empty()) return "video";
    // Cutting at 40 can leave a separator at the end, so the back is trimmed again. The front is
    // already clean from the first trim.
    s = trim(s.substr(0, 40), false);
    if (s.empty()) return "video";
    return std::string(s);
}

// Project 7 with "/in/My Clip.mp4" created on 2024-05-06 gives "7_My_Clip_2024-05-06". Without a
// creation time today's local date is used, so the same arguments can give another name on another
// day. A creation time that does not begin with a date throws std::invalid_argument.
std::string ProjectPaths::project_dir_name(std::int64_t project_id, std::string_view video_path,
                                           std::optional<std::string_view> created_at) {
    const std::string date =
        created_at ? date_of(*created_at) : local_date(std::chrono::system_clock::now());
    const std::string safe = sanitize_component(stem_of(last_component(video_path)));
    return std::to_string(project_id) + "_" + safe + "_" + date;
}

ProjectPaths ProjectPaths::from_project(const fs::path& base_path, const Project& project,
                                        std::string target_language) {
    return ProjectPaths(base_path, project.id, std::move(target_language),
                        project.project_dir_name());
}

std::vector<std::pair<std::string, std::string>> ProjectPaths::ensure_dirs() const {
    std::vector<std::pair<std::string, std::string>> made = {
        {"base", base.string()},
        {"audio", audio.string()},
        {"segments", segments.string()},
        {"output", output.string()},
        {"language_dir", language_dir.string()},
    };
    // Existing directories are accepted, so repeated calls do no harm. A directory that cannot be
    // made throws and ends the loop, leaving those already created.
    for (const auto& [key, dir] : made) fs::create_directories(dir);
    return made;
}

void ProjectPaths::save_workspace(const nlohmann::ordered_json& segments_data) const {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["language"] = target_language;
    doc["saved_at"] = local_iso_datetime_now();
    doc["segments"] = segments_data;
    // The text is complete before the disk is touched, so a failure to serialise leaves the
    // previous file alone.
    const std::string text = dump_pretty(doc);

    fs::create_directories(language_dir);
    // Something else in the file's place (a directory) is not ours to keep: it would make
    // every switch away from this language fail.
    std::error_code ec;
    // symlink_status() does not follow links, so a link to a directory is not taken for a
    // directory here. If the status cannot be read, the test is false and the write is attempted
    // anyway.
    if (fs::is_directory(fs::symlink_status(workspace_file, ec))) {
        project_paths_log()->warn("Removing {}: a directory where the workspace file belongs",
                                  workspace_file.string());
        fs::remove_all(workspace_file);
    }
    // Renamed into place: a crash leaves the previous file or the new one, never a part.
    write_file_replacing(workspace_file, text);
    const std::size_t n = segments_data.is_array() ? segments_data.size() : 0;
    project_paths_log()->info("Saved workspace to {} ({} segments)", workspace_file.string(), n);
}

// Returns nullopt, with a log entry, when the file is missing, unreadable, not parseable or has
// segments that are not a list. Invalid UTF-8 or a top level that is not an object throws
// std::runtime_error instead, so callers must handle both.
std::optional<nlohmann::ordered_json> ProjectPaths::load_workspace() const {
    const std::string path = workspace_file.string();
    std::error_code ec;
    // exists() returns false both for an absent file and for a failed query; only the error code
    // tells them apart. Absence is normal and logged as information, a failure as an error.
    if (!fs::exists(workspace_file, ec)) {
        if (!ec) {
            project_paths_log()->info("No workspace file found at {}", path);
            return std::nullopt;
        }
        project_paths_log()->error("Failed to load workspace from {}: {}", path, ec.message());
        return std::nullopt;
    }

    std::string bytes;
    {
        std::ifstream in(workspace_file, std::ios::binary);
        if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in && !in.eof()) {
            project_paths_log()->error("Failed to load workspace from {}: {}", path,
                            std::strerror(errno ? errno : EIO));
            return std::nullopt;
        }
    }
    if (!is_valid_utf8(bytes)) {
        throw std::runtime_error("Workspace file " + path + " is not valid UTF-8");
    }

    nlohmann::ordered_json doc;
    try {
        doc = parse_ordered_json(bytes);
    } catch (const JsonParseError& e) {
        project_paths_log()->error("Failed to load workspace from {}: {}", path, e.what());
        return std::nullopt;
    }
    if (!doc.is_object()) {
        throw std::runtime_error("Workspace file " + path + " does not hold a JSON object");
    }

    // An object without a segments key loads as an empty list, which differs from nullopt. A key
    // that is present but null is rejected by the next check.
    nlohmann::ordered_json segs = nlohmann::ordered_json::array();
    if (auto it = doc.find("segments"); it != doc.end()) segs = *it;
    if (!segs.is_array()) {
        project_paths_log()->error("Failed to load workspace from {}: segments is not a list", path);
        return std::nullopt;
    }
    // The time serves the log message only, so a missing or non-string value does not stop the
    // load.
    std::string saved_at = "null";
    if (auto it = doc.find("saved_at"); it != doc.end()) {
        saved_at = it->is_string() ? it->get<std::string>() : dump_utf8_line(*it);
    }
    project_paths_log()->info("Loaded workspace from {} (saved at: {}, {} segments)", path, saved_at,
                   segs.size());
    return segs;
}

std::string ProjectPaths::get_segment_audio_path(std::int64_t segment_id) const {
    return (segments / (std::to_string(segment_id) + ".wav")).string();
}

std::string ProjectPaths::get_output_video_path(std::string_view filename) const {
    return (output / filename).string();
}

std::string ProjectPaths::get_language_name(std::string_view language_code) {
    // An unknown code is returned as it is, so there is always a result. language_dir_name()
    // depends on this and does the checking.
    for (const auto& [code, name] : SUPPORTED_LANGUAGES) {
        if (code == language_code) return std::string(name);
    }
    return std::string(language_code);
}

std::vector<std::string> ProjectPaths::list_language_dirs(const fs::path& base_path,
                                                          std::int64_t project_id) {
    const fs::path project_dir = base_path / std::to_string(project_id);
    std::vector<std::string> found;
    // Results follow the order of SUPPORTED_LANGUAGES, and directories with other names are not
    // reported. The error-code overload turns a directory that is missing or cannot be queried
    // into "not found" rather than an exception.
    for (const auto& [code, name] : SUPPORTED_LANGUAGES) {
        std::error_code ec;
        if (fs::is_directory(project_dir / name, ec)) found.emplace_back(name);
    }
    return found;
}

}  // namespace sonvero
