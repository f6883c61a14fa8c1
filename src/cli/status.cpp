/*
 * Fetches projects, segments, speakers and jobs from the service and prints them as aligned text
 * tables, or prints the reply text as received when JSON is asked for. Each JSON object becomes a
 * row of text cells through small field readers that put "-" for a missing or null field, so a row
 * keeps its column count. The rows then go to one table printer, which needs them all at once to
 * size its columns.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "cli/commands.hpp"

namespace sonvero::cli {

namespace {

using Row = std::vector<std::string>;

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so a two-byte "é" takes one
// column.
std::size_t display_width(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Texts longer than `max` characters end in "...".
std::string clip(const std::string& s, std::size_t max) {
    if (display_width(s) <= max) return s;
    std::size_t chars = 0, i = 0;
    // Stops at the first byte of the character that no longer fits, so a UTF-8 sequence is never
    // split. With `max` 40 it breaks at the 38th character, keeping 37 plus the three dots. `max`
    // must be at least 3, as the subtraction is unsigned.
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && ++chars > max - 3) break;
    }
    return s.substr(0, i) + "...";
}

// A row may be shorter than `head` but not longer, because `width` has one entry per heading.
void print_table(std::FILE* out, const Row& head, const std::vector<Row>& rows) {
    std::vector<std::size_t> width(head.size());
    for (std::size_t c = 0; c < head.size(); ++c) width[c] = display_width(head[c]);
    for (const auto& row : rows)
        for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], display_width(row[c]));
    auto line = [&](const Row& row) {
        std::string text;
        for (std::size_t c = 0; c < row.size(); ++c) {
            text += row[c];
            // Padded by hand because printf field widths count bytes, not characters. The last
            // cell gets none, which avoids trailing spaces.
            if (c + 1 < row.size()) text += std::string(width[c] - display_width(row[c]) + 2, ' ');
        }
        std::fprintf(out, "%s\n", text.c_str());
    };
    line(head);
    for (const auto& row : rows) line(row);
}

std::string str(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "-";
    // A string comes without its JSON quotes; a number or boolean is written as JSON, so 7 gives
    // "7".
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string seconds(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", it->get<double>());
    return buf;
}

std::string percent(const Json& j) {
    auto it = j.find("progress");
    if (it == j.end() || !it->is_number()) return "-";
    // Rounds down, so 0.999 shows as 99%. The small addend absorbs binary error: 0.29 * 100 comes
    // out just under 29 and would otherwise show as 28%.
    return std::to_string(static_cast<int>(std::floor(it->get<double>() * 100.0 + 1e-9))) + "%";
}

void print_jobs(std::FILE* out, const Json& jobs) {
    std::vector<Row> rows;
    for (const auto& job : jobs)
        rows.push_back({str(job, "id"), str(job, "job_type"), str(job, "status"), percent(job), str(job, "updated_at"),
                        clip(str(job, "error_message"), 60)});
    print_table(out, {"JOB", "TYPE", "STATUS", "PROGRESS", "UPDATED", "ERROR"}, rows);
}

}  // namespace

void print_cast(std::FILE* out, const Json& speakers) {
    std::vector<Row> rows;
    for (const auto& sp : speakers)
        rows.push_back({str(sp, "label"), clip(str(sp, "name"), 30), str(sp, "gender"), str(sp, "voice_role"),
                        str(sp, "segments"), seconds(sp, "seconds")});
    if (rows.empty()) {
        std::fprintf(out, "Speakers: none found\n");
        return;
    }
    print_table(out, {"SPEAKER", "NAME", "GENDER", "VOICE", "SEGMENTS", "SECONDS"}, rows);
}

// Returns 0 on every path; an exception from the client passes through to the caller.
int run_status(const Client& client, std::optional<std::int64_t> project_id, bool json, const Output& io) {
    if (!project_id) {
        if (json) {
            std::fprintf(io.out, "%s\n", client.get_text("/api/v1/projects").c_str());
            return 0;
        }
        std::vector<Row> rows;
        for (const auto& p : client.get("/api/v1/projects"))
            rows.push_back({str(p, "id"), str(p, "status"), str(p, "source_language") + " -> " + str(p, "target_language"),
                            str(p, "created_at"), str(p, "video_path")});
        print_table(io.out, {"PROJECT", "STATUS", "LANGUAGES", "CREATED", "VIDEO"}, rows);
        return 0;
    }
    const std::string path = "/api/v1/projects/" + std::to_string(*project_id);
    // JSON mode makes this one request only; the transcript origin, speakers and jobs below are
    // fetched just for the text form.
    if (json) {
        std::fprintf(io.out, "%s\n", client.get_text(path).c_str());
        return 0;
    }
    Json project = client.get(path);
    std::fprintf(io.out, "Project %s: %s, %s -> %s\nVideo: %s\n", str(project, "id").c_str(), str(project, "status").c_str(),
                 str(project, "source_language").c_str(), str(project, "target_language").c_str(),
                 str(project, "video_path").c_str());
    const Json origin = client.get(path + "/transcript-origin");
    // A missing or null source drops the whole line. Otherwise it reads like "Segments from:
    // subtitles (DETAIL, FORMAT), 120 cues".
    if (origin.value("source", Json()).is_string()) {
        std::string from = str(origin, "source") + " (" + str(origin, "detail");
        if (origin.value("format", Json()).is_string()) from += ", " + str(origin, "format");
        from += "), " + str(origin, "cues") + (str(origin, "source") == "subtitles" ? " cues" : " fragments");
        std::fprintf(io.out, "Segments from: %s\n", from.c_str());
    }
    std::fprintf(io.out, "\n");
    std::vector<Row> rows;
    for (const auto& s : project.value("segments", Json::array()))
        rows.push_back({str(s, "id"), seconds(s, "start_time"), seconds(s, "end_time"), str(s, "status"),
                        str(s, "speaker"), clip(str(s, "original_text"), 40), clip(str(s, "translated_text"), 40)});
    print_table(io.out, {"SEGMENT", "START", "END", "STATUS", "SPEAKER", "ORIGINAL", "TRANSLATION"}, rows);
    std::fprintf(io.out, "\n");
    const Json cast = client.get(path + "/speakers");
    // Checked here so that a project without speakers gets no section at all, instead of the "none
    // found" line of print_cast().
    if (!cast.empty()) {
        print_cast(io.out, cast);
        std::fprintf(io.out, "\n");
    }
    print_jobs(io.out, client.get("/api/v1/jobs/project/" + std::to_string(*project_id)));
    return 0;
}

int run_jobs(const Client& client, std::int64_t project_id, bool json, const Output& io) {
    const std::string path = "/api/v1/jobs/project/" + std::to_string(project_id);
    if (json) {
        std::fprintf(io.out, "%s\n", client.get_text(path).c_str());
        return 0;
    }
    print_jobs(io.out, client.get(path));
    return 0;
}

}  // namespace sonvero::cli
