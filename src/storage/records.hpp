#pragma once
// The five persistent record types and their queries. Every write function takes the open
// write transaction it writes in and notes which project it changed; nothing here commits. Timestamps are the database's UTC
// text "YYYY-MM-DD HH:MM:SS" (empty until the row is stored).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonvero {

class Session;
class WriteTransaction;

struct Project {
    std::int64_t id = 0;
    std::string video_path{};
    std::optional<std::string> project_path{};
    std::string source_language = "auto";
    std::string target_language = "en";
    std::string status = "created";
    bool multi_speaker = false;
    std::optional<std::int64_t> edit_history_position{};
    bool preserve_bg_music = false;
    std::optional<std::string> bg_separation_status{};
    std::optional<std::string> bg_audio_path{};
    std::int64_t vocal_gain = 0;
    std::int64_t bg_gain = 0;
    std::string created_at{};
    std::string updated_at{};

    // The project directory's name from id, video path and creation time (today's local
    // date while created_at is empty).
    std::string project_dir_name() const;
};

struct Segment {
    std::int64_t id = 0;
    std::int64_t project_id = 0;
    double start_time = 0.0;
    double end_time = 0.0;
    std::string original_text{};
    std::string translated_text{};
    std::optional<std::string> audio_path{};
    std::string status = "pending";
    std::optional<std::string> voice_role{};
    // SQL NULL and the JSON text null both read as nullopt.
    std::optional<std::vector<std::int64_t>> raw_segment_ids{};
    std::optional<std::string> processing_status{};
    std::string created_at{};
    std::string updated_at{};
    // Read from the speaker tables (storage/speaker_records.hpp); an inserted row keeps it, an
    // update leaves it alone.
    std::optional<std::string> speaker{};

    double duration() const { return end_time - start_time; }
};

struct RawSegment {
    std::int64_t id = 0;
    std::int64_t project_id = 0;
    std::int64_t segment_index = 0;
    double start_time = 0.0;
    double end_time = 0.0;
    std::string text{};
    std::string created_at{};

    double duration() const { return end_time - start_time; }
};

struct EditHistory {
    std::int64_t id = 0;
    std::int64_t project_id = 0;
    std::string action_type{};
    std::string action_data = "{}";  // JSON text
    std::string before_state;        // JSON text of a segment snapshot
    std::string after_state{};
    std::string created_at{};
};

struct Job {
    std::int64_t id = 0;
    std::int64_t project_id = 0;
    std::string job_type{};
    std::string status = "pending";
    double progress = 0.0;
    std::optional<std::int64_t> segment_id{};
    std::string logs{};
    std::size_t logs_stored = 0;  // how much of `logs` the database holds (not a column)
    std::string output_paths{};  // "" or JSON text of an object
    std::optional<std::string> error_message{};
    std::string created_at{};
    std::string updated_at{};

    bool operator==(const Job&) const = default;
};

// ---- projects ----
// Stores every column but id and the timestamps; fills id, created_at and updated_at.
void insert_project(WriteTransaction& tx, Project& p);
std::optional<Project> get_project(Session& s, std::int64_t id);
// The project as stored now; std::runtime_error "Project {id} not found" when it is gone.
Project require_project(Session& s, std::int64_t id);
// Newest first (created_at, then id, descending); negative limit means no limit.
std::vector<Project> list_projects(Session& s, std::int64_t skip = 0, std::int64_t limit = 100);
// Writes every column but id and created_at, sets updated_at to the database's
// CURRENT_TIMESTAMP and reads it back into p. False when no such row exists.
bool update_project(WriteTransaction& tx, Project& p);
// Deletes the project with its segments, raw segments, history entries and jobs.
// False (and nothing deleted) when the project does not exist.
bool delete_project(WriteTransaction& tx, std::int64_t id);

// What a project's rows are now (see WriteTransaction); nullopt when it has no row.
struct ProjectState {
    std::int64_t revision = 0;
    std::int64_t generation = 0;
    bool operator==(const ProjectState&) const = default;
};
std::optional<ProjectState> get_project_state(Session& s, std::int64_t project_id);

// ---- segments ----
void insert_segment(WriteTransaction& tx, Segment& seg);
void insert_segments(WriteTransaction& tx, std::vector<Segment>& segs);  // one reused statement
std::optional<Segment> get_segment(Session& s, std::int64_t id);
// Ascending id; ids without a row are left out.
std::vector<Segment> get_segments_by_ids(Session& s, const std::vector<std::int64_t>& ids);
// Ascending start_time, ties by id.
std::vector<Segment> list_segments(Session& s, std::int64_t project_id);
// Writes every column but id and created_at, refreshes updated_at. False when missing.
bool update_segment(WriteTransaction& tx, Segment& seg);
bool delete_segment(WriteTransaction& tx, std::int64_t id);
int delete_segments_of_project(WriteTransaction& tx, std::int64_t project_id);  // rows deleted
// Sets processing_status to null on every segment of the project that has one.
int clear_segments_processing_status(WriteTransaction& tx, std::int64_t project_id);
// Before a full re-translation: empty translation, no clip, status "transcribed".
int reset_segment_translations(WriteTransaction& tx, std::int64_t project_id);
// Before a full re-synthesis: no clip; "tts_done" falls back to "translated".
int reset_segment_audio(WriteTransaction& tx, std::int64_t project_id);

// ---- raw segments ----
void insert_raw_segment(WriteTransaction& tx, RawSegment& raw);
void insert_raw_segments(WriteTransaction& tx, std::vector<RawSegment>& raws);
std::vector<RawSegment> list_raw_segments(Session& s, std::int64_t project_id);  // by id
// Ascending segment_index, ties by id; ids without a row are left out.
std::vector<RawSegment> get_raw_segments_by_ids(Session& s, const std::vector<std::int64_t>& ids);
int delete_raw_segments_of_project(WriteTransaction& tx, std::int64_t project_id);

// ---- edit history ----
void insert_edit_history(WriteTransaction& tx, EditHistory& entry);  // fills id and created_at
std::optional<EditHistory> get_edit_history(Session& s, std::int64_t id);
// One of an entry's two snapshots, without reading the other.
enum class HistoryState { Before, After };
std::optional<std::string> get_edit_history_state(Session& s, std::int64_t id, HistoryState which);
std::vector<EditHistory> list_edit_history(Session& s, std::int64_t project_id);  // by id
// Just the ids, ascending: cheap when the snapshots are large.
std::vector<std::int64_t> list_edit_history_ids(Session& s, std::int64_t project_id);
// Deletes the project's entries whose id is >= min_id.
int delete_edit_history_from(WriteTransaction& tx, std::int64_t project_id, std::int64_t min_id);
int delete_edit_history_of_project(WriteTransaction& tx, std::int64_t project_id);
// Every clip path the project's history snapshots name (an undo or redo may bring it back).
std::vector<std::string> clip_paths_in_history(Session& s, std::int64_t project_id);

// ---- jobs ----
void insert_job(WriteTransaction& tx, Job& job);  // fills id, created_at and updated_at
std::optional<Job> get_job(Session& s, std::int64_t id);
// Writes status, progress, logs, output_paths and error_message, refreshes updated_at.
bool update_job(WriteTransaction& tx, Job& job);
// Newest first: created_at, then id, descending.
std::vector<Job> list_jobs_of_project(Session& s, std::int64_t project_id);
std::vector<Job> list_jobs(Session& s);
std::vector<Job> list_jobs_by_status(Session& s, const std::string& status);

// JSON text of a raw-segment id list as stored ("[12, 13, 14]"), and its reading
// (SQL NULL or JSON null give nullopt; anything but a list of integers throws).
std::string format_id_list(const std::vector<std::int64_t>& ids);
std::optional<std::vector<std::int64_t>> parse_id_list(const std::optional<std::string>& text);

}  // namespace sonvero
