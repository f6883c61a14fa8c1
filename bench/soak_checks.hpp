#pragma once
// What the soak looks for in the rows and on the disk once projects have switched languages,
// been recognised again and been deleted and made anew: translations and clips made for a
// language, segments or project that is not the one they are in, and directories and files of
// projects that are gone.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/mock/mock_translation.hpp"
#include "storage/project_paths.hpp"
#include "util/clamp.hpp"

namespace soak {

namespace fs = std::filesystem;
using nlohmann::json;

// A language project's segment i, while the project works in `language` on its `gen`-th set
// of recognised segments, has this original text. The mock translator copies the original into
// its result, so a translation says which language and which segments it was made for.
inline std::string tagged_original(const std::string& language, int gen, std::size_t index) {
    return language + "/" + std::to_string(gen) + " s" + std::to_string(index);
}

// A translation the soak itself types in, in the same form.
inline std::string tagged_edit(const std::string& language, int gen, std::size_t index) {
    return "edit " + tagged_original(language, gen, index);
}

struct Tag {
    std::string language;
    int gen = 0;
    std::size_t index = 0;
};

// The tag at the start of `text` ("es/3 s12"), with nothing after it.
inline std::optional<Tag> parse_tag(std::string_view text) {
    const auto slash = text.find('/');
    const auto space = text.find(" s");
    if (slash == std::string_view::npos || slash == 0 || space == std::string_view::npos || space < slash + 2)
        return std::nullopt;
    Tag tag;
    tag.language = std::string(text.substr(0, slash));
    try {
        std::size_t used = 0;
        const std::string gen(text.substr(slash + 1, space - slash - 1));
        tag.gen = std::stoi(gen, &used);
        if (used != gen.size()) return std::nullopt;
        const std::string index(text.substr(space + 2));
        tag.index = std::stoul(index, &used);
        if (used != index.size()) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return tag;
}

// The character budget the translation stage gives a segment (15 a second, truncated).
inline int char_budget(const json& row) {
    const double duration = row.at("end_time").get<double>() - row.at("start_time").get<double>();
    return static_cast<int>(sonvero::clamp_to_int64(duration * 15.0, 0, 1'000'000 * 15));
}

// What the translation stage stores for an original with the mock translator.
inline std::string mock_result(const std::string& original, const std::string& language, int budget) {
    return sonvero::apply_char_budget(sonvero::mock_translation_of(original, language), budget);
}

// The mock's marks: "[中文翻译] " into Chinese, "[EN Translation] " into anything else.
inline std::optional<std::string> after_mock_mark(const std::string& text) {
    for (const std::string mark : {"[中文翻译] ", "[EN Translation] "})
        if (text.rfind(mark, 0) == 0) return text.substr(mark.size());
    return std::nullopt;
}

inline fs::path segments_dir(const fs::path& project_dir, const std::string& language) {
    return project_dir / sonvero::ProjectPaths::get_language_name(language) / "segments";
}

struct Findings {
    std::atomic<long> rows{0};            // segment rows looked at
    std::atomic<long> translations{0};    // of those, with a translation
    std::atomic<long> clips{0};           // of those, naming a clip
    std::atomic<long> wrong_language{0};  // a translation or clip made for another language
    std::atomic<long> wrong_project{0};   // made for another project under the same id
    std::atomic<long> old_segments{0};    // made for segments that recognition replaced
    std::atomic<long> wrong_segment{0};   // made for another segment of the project
    std::atomic<long> unknown{0};         // a translation nothing the soak did can have made
    std::atomic<long> clip_missing{0};    // a row names a clip that is not on the disk
    std::atomic<long> edits_lost{0};      // an acknowledged translation edit gone after a round trip
    std::mutex m;
    std::set<std::string> seen;        // what was counted: a row is looked at many times
    std::vector<std::string> samples;  // the first few findings, for the report

    // Counts `what` once, however often it is seen; `key` names the data found, `what` says
    // where it was seen first.
    void note(std::atomic<long>& counter, const std::string& key, const std::string& what) {
        std::lock_guard lock(m);
        if (!seen.insert(key).second) return;
        ++counter;
        if (samples.size() < 12) samples.push_back(what);
    }
    // Only for the report: counted elsewhere.
    void sample(const std::string& what) {
        std::lock_guard lock(m);
        if (samples.size() < 12) samples.push_back(what);
    }
    long written_elsewhere() const { return wrong_language + wrong_project + old_segments + wrong_segment + unknown; }
};

// What the rows of a language project must belong to.
struct LanguageState {
    std::int64_t project = 0;
    fs::path project_dir;
    std::string language;
    int gen = 1;
    std::set<std::string> old_clips;  // clips on the disk when a recognition re-run was asked for
};

// Every translation is the mock's result for a tagged original of this language and
// generation (or the soak's own edit), at its own segment's place; every clip lies in this
// language's directory, is named for its row and exists.
inline void check_language_rows(const json& rows, const LanguageState& s, Findings& f, const char* when) {
    const auto where = [&](const json& row) {
        return "project " + std::to_string(s.project) + " in " + s.language + " (gen " + std::to_string(s.gen) + "), " +
               when + ", segment " + std::to_string(row.at("id").get<std::int64_t>()) + ": ";
    };
    const auto key = [&](const json& row, const std::string& data) {
        return std::to_string(s.project) + "/" + s.language + "/" + std::to_string(row.at("id").get<std::int64_t>()) +
               "/" + data;
    };
    std::size_t index = 0;
    for (const auto& row : rows) {
        ++f.rows;
        const auto text = row.at("translated_text").get<std::string>();
        if (!text.empty()) {
            ++f.translations;
            std::optional<Tag> tag;
            bool made_here = false;
            if (text.rfind("edit ", 0) == 0) {
                tag = parse_tag(std::string_view(text).substr(5));
                made_here = tag && tag->language == s.language;
            } else if (auto copied = after_mock_mark(text)) {
                tag = parse_tag(*copied);
                made_here =
                    tag && tag->language == s.language && text == mock_result(*copied, s.language, char_budget(row));
            }
            if (!tag)
                f.note(f.unknown, key(row, text), where(row) + "translation \"" + text + "\"");
            else if (!made_here)
                f.note(f.wrong_language, key(row, text), where(row) + "translation \"" + text + "\"");
            else if (tag->gen != s.gen)
                f.note(f.old_segments, key(row, text), where(row) + "translation \"" + text + "\"");
            else if (tag->index != index)
                f.note(f.wrong_segment, key(row, text), where(row) + "translation \"" + text + "\"");
        }
        if (row.at("audio_path").is_string()) {
            ++f.clips;
            const fs::path clip = row.at("audio_path").get<std::string>();
            const auto id = std::to_string(row.at("id").get<std::int64_t>());
            std::error_code ec;
            if (s.old_clips.count(clip.string()))
                f.note(f.old_segments, key(row, clip.string()), where(row) + "clip " + clip.string());
            else if (clip.parent_path().lexically_normal() !=
                     segments_dir(s.project_dir, s.language).lexically_normal())
                f.note(f.wrong_language, key(row, clip.string()), where(row) + "clip " + clip.string());
            else if (clip.filename().string().rfind(id + "_", 0) != 0)
                f.note(f.wrong_segment, key(row, clip.string()), where(row) + "clip " + clip.string());
            else if (!fs::is_regular_file(clip, ec))
                f.note(f.clip_missing, key(row, clip.string()), where(row) + "clip " + clip.string());
        }
        ++index;
    }
}

// The workspaces saved for the project's languages hold only the current segments: an entry of
// a segment that recognition replaced would come back on a switch the moment a new segment
// takes its id (SQLite reuses the highest ids).
inline void check_saved_workspaces(const json& rows, const LanguageState& s, Findings& f) {
    std::set<std::int64_t> current;
    for (const auto& row : rows) current.insert(row.at("id").get<std::int64_t>());
    std::error_code ec;
    for (fs::directory_iterator it(s.project_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path() / "workspace.json");
        if (!in) continue;
        const json doc = json::parse(in, nullptr, false);
        if (!doc.is_object() || !doc.contains("segments") || !doc["segments"].is_array()) continue;
        const std::string saved_for = it->path().filename().string();
        for (const auto& entry : doc["segments"]) {
            if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_number_integer()) continue;
            const auto id = entry["id"].get<std::int64_t>();
            const std::string text = entry.value("translated_text", "");
            const bool clip = entry.contains("audio_path") && entry["audio_path"].is_string();
            if (current.count(id) || (text.empty() && !clip)) continue;
            f.note(f.old_segments,
                   std::to_string(s.project) + "/saved/" + saved_for + "/" + std::to_string(id) + "/" + text,
                   "project " + std::to_string(s.project) + " (gen " + std::to_string(s.gen) +
                       "): the workspace saved for " + saved_for + " holds replaced segment " + std::to_string(id) +
                       " (\"" + text + "\"" + (clip ? " with a clip" : "") + ")");
        }
    }
}

// A project made anew under a reused id holds only its own work: every translation is the
// mock's result of its own original in its own language, every clip in its own language's
// directory. A result of the deleted project (whose language was `other`) counts against
// the project.
inline void check_churn_rows(const json& rows, std::int64_t project, const fs::path& project_dir,
                             const std::string& language, const std::string& other, Findings& f) {
    for (const auto& row : rows) {
        ++f.rows;
        const auto where = "churned project " + std::to_string(project) + " in " + language + ", segment " +
                           std::to_string(row.at("id").get<std::int64_t>()) + ": ";
        const auto text = row.at("translated_text").get<std::string>();
        const auto original = row.at("original_text").get<std::string>();
        const auto key =
            std::to_string(project) + "/" + language + "/" + std::to_string(row.at("id").get<std::int64_t>()) + "/";
        if (!text.empty()) ++f.translations;
        if (!text.empty() && text != mock_result(original, language, char_budget(row))) {
            if (text == mock_result(original, other, char_budget(row)))
                f.note(f.wrong_project, key + text, where + "translation \"" + text + "\"");
            else
                f.note(f.unknown, key + text, where + "translation \"" + text + "\"");
        }
        if (row.at("audio_path").is_string()) {
            ++f.clips;
            const fs::path clip = row.at("audio_path").get<std::string>();
            std::error_code ec;
            if (clip.parent_path().lexically_normal() != segments_dir(project_dir, language).lexically_normal())
                f.note(f.wrong_project, key + clip.string(), where + "clip " + clip.string());
            else if (!fs::is_regular_file(clip, ec))
                f.note(f.clip_missing, key + clip.string(), where + "clip " + clip.string());
        }
    }
}

// Files (not directories) under dir, or none when it does not exist.
inline long count_files(const fs::path& dir) {
    long n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_directory(type_ec)) ++n;
    }
    return n;
}

// What lies directly under projects.base_path, against the projects the database holds.
struct DiskCensus {
    long project_dirs = 0;     // named after a live project
    long foreign_dirs = 0;     // named after no live project
    long foreign_files = 0;    // in those
    long set_aside_dirs = 0;   // ".deleted-*" still there
    long set_aside_files = 0;  // in those
    long projects_without_dir = 0;
    std::vector<std::string> foreign_names;  // the first few
};

inline DiskCensus take_census(const fs::path& base, const std::set<std::string>& live_names) {
    DiskCensus c;
    std::set<std::string> seen;
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(std::string(sonvero::DELETED_DIR_PREFIX), 0) == 0) {
            ++c.set_aside_dirs;
            c.set_aside_files += count_files(it->path());
        } else if (live_names.count(name)) {
            ++c.project_dirs;
            seen.insert(name);
        } else {
            ++c.foreign_dirs;
            c.foreign_files += count_files(it->path());
            if (c.foreign_names.size() < 5) c.foreign_names.push_back(name);
        }
    }
    c.projects_without_dir = static_cast<long>(live_names.size() - seen.size());
    return c;
}

}  // namespace soak
