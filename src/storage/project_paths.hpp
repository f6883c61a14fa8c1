#pragma once
// Where a project's files live: one directory per project below projects.base_path, one
// language directory per target language inside it. Computing a path never touches the disk.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sonvero {

struct Project;

// Language code and its directory name, in the order directories are walked.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9>
    SUPPORTED_LANGUAGES{{{"en", "english"},
                         {"zh", "chinese"},
                         {"ja", "japanese"},
                         {"es", "spanish"},
                         {"fr", "french"},
                         {"pt", "portuguese"},
                         {"de", "german"},
                         {"ko", "korean"},
                         {"vi", "vietnamese"}}};

// A project directory that is on its way out (a deleted project's, or a leftover set aside
// when a new project took its name) is renamed to this prefix before it is removed; one that a
// stop left behind goes at the next start.
inline constexpr std::string_view DELETED_DIR_PREFIX = ".deleted-";

// The form of language code the service accepts: 1 to 35 ASCII letters, digits, '-' or '_'
// (every code of the table and tags such as "zh-Hans-CN"). Such a code always names a
// directory; rows of earlier versions may hold codes that do not.
constexpr std::size_t MAX_LANGUAGE_CODE_LENGTH = 35;
bool is_valid_language_code(std::string_view code);

// A language code that cannot name a directory inside the project directory.
class InvalidLanguageCode : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class ProjectPaths {
public:
    // Without project_dir_name the directory is named by the bare id (older layout).
    // Throws InvalidLanguageCode unless the language's directory is a single path component.
    ProjectPaths(const std::filesystem::path& base_path, std::int64_t project_id,
                 std::string target_language,
                 std::optional<std::string> project_dir_name = std::nullopt);

    // "{id}_{sanitised video stem}_{YYYY-MM-DD}". created_at is stored database text
    // ("YYYY-MM-DD ..."); without it, today's local date.
    static std::string project_dir_name(std::int64_t project_id, std::string_view video_path,
                                        std::optional<std::string_view> created_at);
    static ProjectPaths from_project(const std::filesystem::path& base_path,
                                     const Project& project, std::string target_language);

    // Creates base, audio, segments, output and language_dir (with parents) and returns them
    // under those keys, in that order.
    std::vector<std::pair<std::string, std::string>> ensure_dirs() const;

    // Writes language_dir/workspace.json: {"language", "saved_at", "segments"}.
    void save_workspace(const nlohmann::ordered_json& segments_data) const;
    // The saved "segments" list (empty when the member is missing), or nothing when the file
    // is missing or not readable JSON. Throws when the top level is not an object or the
    // bytes are not UTF-8.
    std::optional<nlohmann::ordered_json> load_workspace() const;

    std::string get_segment_audio_path(std::int64_t segment_id) const;
    std::string get_output_video_path(std::string_view filename = "dubbed.mp4") const;

    // The table's directory name, or the code itself when it is not in the table.
    static std::string get_language_name(std::string_view language_code);
    // For the bare-id layout: the table's directory names present under base_path/project_id.
    static std::vector<std::string> list_language_dirs(const std::filesystem::path& base_path,
                                                       std::int64_t project_id);

    std::filesystem::path base;
    std::string target_language;
    std::filesystem::path audio;
    std::filesystem::path raw_asr_file;
    std::filesystem::path language_dir;
    std::filesystem::path segments;
    std::filesystem::path output;
    std::filesystem::path workspace_file;

private:
    static std::string sanitize_component(std::string_view name);
};

}  // namespace sonvero
