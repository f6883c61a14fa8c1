#include "history/edit_history.hpp"
#include "history/speaker_history.hpp"
#include "storage/write_transaction.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "config/settings.hpp"
#include "history/snapshot_cache.hpp"
#include "storage/database.hpp"
#include "storage/segment_json.hpp"
#include "storage/sqlite.hpp"
#include "util/json_text.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"

namespace sonvero {

namespace {
using ordered_json = nlohmann::ordered_json;

auto edit_history_log() { return get_logger("sonvero.history"); }

void write_snapshot_row(JsonWriter& w, const Segment& s) {
    w.begin_object();
    w.member("id", s.id);
    w.member("project_id", s.project_id);
    write_segment_fields(w, s);
    w.end_object();
}

// The texts of the objects of a snapshot that is a list of objects (views into `text`), or
// nothing for any other text.
std::optional<std::vector<std::string_view>> split_snapshot_objects(std::string_view text) {
    std::size_t i = 0;
    const auto skip_blanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
    };
    std::vector<std::string_view> objects;
    skip_blanks();
    if (i == text.size() || text[i] != '[') return std::nullopt;
    ++i;
    skip_blanks();
    if (i < text.size() && text[i] == ']') {
        ++i;
        skip_blanks();
        return i == text.size() ? std::optional(objects) : std::nullopt;
    }
    while (true) {
        if (i == text.size() || text[i] != '{') return std::nullopt;
        const std::size_t start = i;
        int depth = 0;
        bool in_string = false;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (in_string) {
                if (c == '\\') ++i;
                else if (c == '"') in_string = false;
            } else if (c == '"') {
                in_string = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                ++i;
                break;
            }
        }
        if (depth != 0 || i > text.size()) return std::nullopt;
        objects.push_back(text.substr(start, i - start));
        skip_blanks();
        if (i == text.size()) return std::nullopt;
        if (text[i] == ']') {
            ++i;
            skip_blanks();
            return i == text.size() ? std::optional(objects) : std::nullopt;
        }
        if (text[i] != ',') return std::nullopt;
        ++i;
        skip_blanks();
    }
}

// The id a stored row object starts with ({"id": 12, ...), as this service writes them.
std::optional<std::int64_t> leading_id(std::string_view object) {
    constexpr std::string_view prefix = "{\"id\": ";
    if (object.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::int64_t id = 0;
    const char* first = object.data() + prefix.size();
    const char* last = object.data() + object.size();
    const auto [end, error] = std::from_chars(first, last, id);
    if (error != std::errc() || end == last || *end != ',') return std::nullopt;
    return id;
}

}  // namespace

std::string EditHistoryService::get_segments_snapshot(std::int64_t project_id) {
    return snapshot_of(list_segments(session_, project_id));
}

std::string EditHistoryService::snapshot_of(const std::vector<Segment>& segments) {
    return snapshot_with_places(segments).text;
}

EditHistoryService::SnapshotText EditHistoryService::snapshot_with_places(const std::vector<Segment>& segments) {
    SnapshotText out;
    out.rows.reserve(segments.size());
    JsonWriter w(JsonWriter::Style::StoredLine);
    w.reserve(64 + segments.size() * 300);
    w.begin_array();
    for (const auto& s : segments) {
        const std::size_t written = w.text().size();
        write_snapshot_row(w, s);
        // The object starts after the separator the writer puts before it.
        out.rows.emplace_back(w.text().find('{', written), w.text().size());
    }
    w.end_array();
    out.text = w.take();
    return out;
}

bool EditHistoryService::snapshot_row_is(const SnapshotText& snapshot, std::size_t index, std::int64_t id) {
    if (index >= snapshot.rows.size()) return false;
    const auto [begin, end] = snapshot.rows[index];
    return leading_id(std::string_view(snapshot.text).substr(begin, end - begin)) == id;
}

EditHistoryService::SnapshotText EditHistoryService::snapshot_replacing_row(const SnapshotText& before,
                                                                           std::size_t index, const Segment& row) {
    SnapshotText out;
    out.text = snapshot_replacing(before, index, row);
    const auto [begin, end] = before.rows.at(index);
    const std::size_t written_end = out.text.size() - (before.text.size() - end);
    out.rows = before.rows;
    out.rows[index].second = written_end;
    for (std::size_t i = index + 1; i < out.rows.size(); ++i) {
        out.rows[i].first = out.rows[i].first - end + written_end;
        out.rows[i].second = out.rows[i].second - end + written_end;
    }
    return out;
}

std::string EditHistoryService::snapshot_replacing(const SnapshotText& before, std::size_t index, const Segment& row) {
    JsonWriter w(JsonWriter::Style::StoredLine);
    write_snapshot_row(w, row);
    const auto [begin, end] = before.rows.at(index);
    std::string out;
    out.reserve(before.text.size() - (end - begin) + w.text().size());
    out.append(before.text, 0, begin);
    out.append(w.text());
    out.append(before.text, end, std::string::npos);
    return out;
}

namespace {

// Reads a stored snapshot straight into rows, without building the document first: undo
// parses a whole project's snapshot, about 1 MB at 3,000 segments. Members other than the
// ones below are skipped; a missing member or one of the wrong type fails the whole text.
class SnapshotReader : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit SnapshotReader(std::int64_t project_id) : project_id_(project_id) {}

    std::vector<Segment> take() { return std::move(rows_); }
    // The id each row had when the snapshot was taken, 0 where it names none.
    std::vector<std::int64_t> take_ids() { return std::move(ids_); }

    bool null() override { return value(Kind::Null, 0.0, nullptr); }
    bool boolean(bool v) override { return value(Kind::Number, v ? 1.0 : 0.0, nullptr); }
    bool number_integer(number_integer_t v) override { return integer(v); }
    bool number_unsigned(number_unsigned_t v) override { return integer(static_cast<std::int64_t>(v)); }
    bool number_float(number_float_t v, const string_t&) override {
        if (in_ids_) return integer(static_cast<std::int64_t>(v));
        return value(Kind::Number, v, nullptr);
    }
    bool string(string_t& v) override { return value(Kind::Text, 0.0, &v); }
    bool binary(binary_t&) override { return fail("a binary value"); }

    bool start_object(std::size_t) override {
        if (skip_ > 0 || (depth_ == 2 && !in_ids_)) return nest();
        if (depth_ == 1) {
            row_ = Segment();
            row_.project_id = project_id_;
            row_id_ = 0;
            seen_ = 0;
            ++depth_;
            return true;
        }
        return fail(depth_ == 0 ? "the snapshot is not a list" : "an object in raw_segment_ids");
    }
    bool end_object() override {
        if (skip_ > 0) return unnest();
        --depth_;
        if (seen_ != kAll) throw std::runtime_error("segment snapshot: a segment lacks " + missing());
        rows_.push_back(std::move(row_));
        ids_.push_back(row_id_);
        return true;
    }
    bool start_array(std::size_t) override {
        if (skip_ > 0 || (depth_ == 2 && key_ != Key::RawIds)) return nest();
        if (depth_ == 0) {
            ++depth_;
            return true;
        }
        if (depth_ == 2) {
            row_.raw_segment_ids.emplace();
            seen_ |= bit(Key::RawIds);
            in_ids_ = true;
            ++depth_;
            return true;
        }
        return fail(depth_ == 1 ? "a segment that is not an object" : "a list inside raw_segment_ids");
    }
    bool end_array() override {
        if (skip_ > 0) return unnest();
        --depth_;
        in_ids_ = false;
        return true;
    }
    bool key(string_t& k) override {
        if (skip_ > 0) return true;
        key_ = k == "id" ? Key::Id
               : k == "start_time" ? Key::Start
               : k == "end_time" ? Key::End
               : k == "original_text" ? Key::Original
               : k == "translated_text" ? Key::Translated
               : k == "audio_path" ? Key::Audio
               : k == "status" ? Key::Status
               : k == "voice_role" ? Key::Voice
               : k == "raw_segment_ids" ? Key::RawIds
                                        : Key::Other;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        throw std::runtime_error(std::string("segment snapshot: ") + e.what());
    }

private:
    // Every key before Other must be present; the id may be missing.
    enum class Key { Start, End, Original, Translated, Audio, Status, Voice, RawIds, Other, Id };
    enum class Kind { Null, Number, Text };
    static constexpr unsigned bit(Key k) { return 1u << static_cast<unsigned>(k); }
    static constexpr unsigned kAll = (1u << static_cast<unsigned>(Key::Other)) - 1;

    bool nest() {
        ++skip_;
        return true;
    }
    bool unnest() {
        --skip_;
        return true;
    }
    [[noreturn]] bool fail(const std::string& what) { throw std::runtime_error("segment snapshot: " + what); }

    std::string missing() const {
        static const char* names[] = {"start_time", "end_time", "original_text", "translated_text",
                                      "audio_path", "status",   "voice_role",    "raw_segment_ids"};
        for (unsigned i = 0; i < 8; ++i)
            if (!(seen_ & (1u << i))) return names[i];
        return "nothing";
    }

    bool integer(std::int64_t v) {
        if (skip_ > 0) return true;
        if (in_ids_) {
            row_.raw_segment_ids->push_back(v);
            return true;
        }
        if (skip_ == 0 && depth_ == 2 && key_ == Key::Id) {
            row_id_ = v;
            return true;
        }
        return value(Kind::Number, static_cast<double>(v), nullptr);
    }

    bool value(Kind kind, double number, string_t* text) {
        if (skip_ > 0 || depth_ != 2 || key_ == Key::Other || key_ == Key::Id) {
            if (in_ids_) fail("a value in raw_segment_ids that is not a number");
            if (depth_ < 2) fail(depth_ == 0 ? "the snapshot is not a list" : "a segment that is not an object");
            return true;
        }
        seen_ |= bit(key_);
        auto text_or_null = [&](std::optional<std::string>& field) {
            if (kind == Kind::Number) fail("a number where a text belongs");
            if (kind == Kind::Null) field.reset();
            else field = std::move(*text);
        };
        auto text_only = [&](std::string& field) {
            if (kind != Kind::Text) fail("a missing text");
            field = std::move(*text);
        };
        auto number_only = [&](double& field) {
            if (kind != Kind::Number) fail("a time that is not a number");
            field = number;
        };
        switch (key_) {
            case Key::Start: number_only(row_.start_time); break;
            case Key::End: number_only(row_.end_time); break;
            case Key::Original: text_only(row_.original_text); break;
            case Key::Translated: text_only(row_.translated_text); break;
            case Key::Status: text_only(row_.status); break;
            case Key::Audio: text_or_null(row_.audio_path); break;
            case Key::Voice: text_or_null(row_.voice_role); break;
            case Key::RawIds:
                if (kind != Kind::Null) fail("raw_segment_ids that is not a list");
                row_.raw_segment_ids.reset();
                break;
            case Key::Id:  // read by the key's own branch above
            case Key::Other: break;
        }
        return true;
    }

    std::int64_t project_id_;
    std::vector<Segment> rows_;
    std::vector<std::int64_t> ids_;
    Segment row_;
    std::int64_t row_id_ = 0;
    unsigned seen_ = 0;
    int depth_ = 0;  // 1 in the list, 2 in a segment, 3 in its raw ids
    int skip_ = 0;   // levels of a member that is not read
    bool in_ids_ = false;
    Key key_ = Key::Other;
};

}  // namespace

std::vector<Segment> EditHistoryService::read_snapshot(std::int64_t project_id, std::string_view text,
                                                       std::vector<std::int64_t>* ids) {
    SnapshotReader reader(project_id);
    nlohmann::json::sax_parse(text, &reader);
    if (ids) *ids = reader.take_ids();
    return reader.take();
}

namespace {
// The columns a snapshot holds, and processing_status, which a restored row never has.
bool same_content(const Segment& a, const Segment& b) {
    return a.start_time == b.start_time && a.end_time == b.end_time && a.original_text == b.original_text &&
           a.translated_text == b.translated_text && a.audio_path == b.audio_path && a.status == b.status &&
           a.voice_role == b.voice_role && a.raw_segment_ids == b.raw_segment_ids &&
           a.processing_status == b.processing_status;
}
}  // namespace

std::vector<Segment> EditHistoryService::restore_segments_from_snapshot(WriteTransaction& tx, std::int64_t project_id,
                                                                        std::string_view snapshot) {
    // Only what differs is written: a row of the project that the snapshot names by its id is
    // updated where its content differs and keeps its id; the project's other rows are deleted
    // and the snapshot's other rows inserted with new ids. An undo of one edit writes one row.
    // The rows and their text as they are now, when an earlier step left them for this revision.
    std::shared_ptr<const SnapshotText> now_text;
    SnapshotCache::Rows kept_rows;
    if (const auto* cache = snapshot_cache()) {
        if (const auto state = get_project_state(session_, project_id)) {
            now_text = cache->find(project_id, state->revision);
            kept_rows = cache->find_rows(project_id, state->revision);
        }
    }
    std::vector<Segment> listed;
    if (!kept_rows) listed = list_segments(session_, project_id);
    const std::vector<Segment>& current = kept_rows ? *kept_rows : listed;
    std::unordered_map<std::int64_t, const Segment*> by_id;
    for (auto& row : current) by_id.emplace(row.id, &row);

    // An object whose text is exactly what this row writes is that row, unchanged: only the
    // others are read (all of them when the text is not a plain list of objects). A whole
    // snapshot is about 1 MB at 3,000 segments, and an undo usually changes one row.
    std::vector<Segment> restored;
    std::string_view to_read = snapshot;
    std::string others;
    std::unordered_map<std::int64_t, std::string_view> kept_text;  // of the rows left as they are, by id
    if (const auto objects = split_snapshot_objects(snapshot)) {
        if (!now_text) now_text = std::make_shared<const SnapshotText>(snapshot_with_places(current));
        const SnapshotText& now = *now_text;
        const auto text_of = [&](const Segment* row) {
            const auto [begin, end] = now.rows[static_cast<std::size_t>(row - current.data())];
            return std::string_view(now.text).substr(begin, end - begin);
        };
        others = "[";
        for (std::size_t k = 0; k < objects->size(); ++k) {
            const std::string_view object = (*objects)[k];
            // Rows mostly stand where the snapshot has them; otherwise the only row whose text
            // the object can be is the one it names (a row's text starts with its id).
            const Segment* match = k < current.size() ? &current[k] : nullptr;
            if (!match || text_of(match) != object) {
                match = nullptr;
                if (const auto id = leading_id(object)) {
                    const auto found = by_id.find(*id);
                    if (found != by_id.end() && found->second && text_of(found->second) == object) match = found->second;
                }
            }
            // A row with a processing status is never unchanged: a restored row has none.
            if (match && !match->processing_status && by_id.at(match->id)) {
                kept_text.emplace(match->id, object);
                restored.push_back(*match);
                by_id[match->id] = nullptr;
                continue;
            }
            if (others.size() > 1) others += ", ";
            others += object;
        }
        others += "]";
        to_read = others;
    }

    // Read every remaining object before changing anything, so a damaged snapshot changes nothing.
    std::vector<std::int64_t> snapshot_ids;
    std::vector<Segment> read = read_snapshot(project_id, to_read, &snapshot_ids);
    // A clip is named only while it exists: a restored text whose clip is gone (cleared by a new
    // synthesis run, say) has none, and its status says it needs one.
    for (Segment& row : read) {
        std::error_code ec;
        if (!row.audio_path || row.audio_path->empty() || std::filesystem::is_regular_file(*row.audio_path, ec))
            continue;
        row.audio_path.reset();
        if (row.status == "tts_done") row.status = "translated";
    }
    std::vector<Segment*> changed;
    std::vector<Segment*> added;
    for (std::size_t i = 0; i < read.size(); ++i) {
        auto found = by_id.find(snapshot_ids[i]);
        if (found == by_id.end() || !found->second) {
            added.push_back(&read[i]);
            continue;
        }
        Segment& row = read[i];
        row.id = snapshot_ids[i];
        row.created_at = found->second->created_at;
        row.updated_at = found->second->updated_at;
        if (!same_content(*found->second, row)) changed.push_back(&row);
        found->second = nullptr;  // a second row naming the same id is added instead
    }
    last_updated_.clear();
    last_added_or_deleted_ = !added.empty();
    for (const auto& [id, row] : by_id) {
        if (!row) continue;
        delete_segment(tx, id);
        last_added_or_deleted_ = true;
    }
    for (Segment* row : changed) {
        update_segment(tx, *row);
        last_updated_.push_back(row->id);
    }
    for (Segment* row : added) insert_segment(tx, *row);

    restored.insert(restored.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    std::stable_sort(restored.begin(), restored.end(), [](const Segment& a, const Segment& b) {
        return a.start_time < b.start_time || (a.start_time == b.start_time && a.id < b.id);
    });
    // The snapshot of the rows as left: the kept rows' text is reused, the rest written.
    auto left = std::make_shared<SnapshotText>();
    left->rows.reserve(restored.size());
    JsonWriter w(JsonWriter::Style::StoredLine);
    w.reserve(snapshot.size() + 1024);
    w.begin_array();
    for (const auto& row : restored) {
        const std::size_t written = w.text().size();
        const auto kept = kept_text.find(row.id);
        if (kept != kept_text.end())
            w.raw(kept->second);
        else
            write_snapshot_row(w, row);
        left->rows.emplace_back(w.text().find('{', written), w.text().size());
    }
    w.end_array();
    left->text = w.take();
    last_snapshot_ = std::move(left);
    return restored;
}

namespace {
// Deletes the project's entries older than first_kept_id.
void delete_history_before(WriteTransaction& tx, std::int64_t project_id, std::int64_t first_kept_id) {
    auto st = tx.session().conn().cached("DELETE FROM edit_history WHERE project_id = ? AND id < ?");
    st->bind(1, project_id).bind(2, first_kept_id).run();
    tx.touch(project_id);
}
}  // namespace

EditHistoryService::EditHistoryService(Session& session, std::optional<int> max_entries)
    : session_(session), max_entries_(std::max(1, max_entries ? *max_entries : get_settings().history.max_entries)) {}

EditHistory EditHistoryService::record_edit(WriteTransaction& tx, std::int64_t project_id,
                                            const std::string& action_type, const ordered_json& action_data,
                                            const std::string& before, const std::string& after) {
    auto project = get_project(session_, project_id);
    if (!project) throw std::runtime_error("Project " + std::to_string(project_id) + " not found");
    if (project->edit_history_position) {
        delete_edit_history_from(tx, project_id, *project->edit_history_position);
    }
    EditHistory entry;
    entry.project_id = project_id;
    entry.action_type = action_type;
    entry.action_data = dump_ascii_line(action_data);
    entry.before_state = before;
    entry.after_state = after;
    insert_edit_history(tx, entry);
    // The position is cleared below, so it never names a pruned entry: undo simply stops at
    // the oldest entry kept.
    const auto ids = list_edit_history_ids(session_, project_id);
    if (ids.size() > static_cast<std::size_t>(max_entries_)) {
        delete_history_before(tx, project_id, ids[ids.size() - static_cast<std::size_t>(max_entries_)]);
    }
    project->edit_history_position.reset();
    update_project(tx, *project);
    return entry;
}

std::pair<bool, bool> EditHistoryService::get_undo_redo_status(std::int64_t project_id) {
    auto project = get_project(session_, project_id);
    if (!project) return {false, false};
    auto ids = list_edit_history_ids(session_, project_id);
    if (ids.empty()) return {false, false};
    if (!project->edit_history_position) return {true, false};
    if (*project->edit_history_position == ids.front()) return {false, true};
    return {true, true};
}

std::optional<std::vector<Segment>> EditHistoryService::undo(WriteTransaction& tx, std::int64_t project_id) {
    auto project = get_project(session_, project_id);
    if (!project) return std::nullopt;
    auto ids = list_edit_history_ids(session_, project_id);
    if (ids.empty()) return std::nullopt;
    const auto& position = project->edit_history_position;
    if (position && *position == ids.front()) {
        edit_history_log()->info("Cannot undo: already at initial state for project {}", project_id);
        return std::nullopt;
    }
    std::int64_t target_id;
    if (!position) {
        target_id = ids.back();
    } else {
        auto it = std::find(ids.begin(), ids.end(), *position);
        if (it == ids.end()) {
            edit_history_log()->error("Invalid position {} for project {}", *position, project_id);
            return std::nullopt;
        }
        target_id = *std::prev(it);
    }
    const auto state = get_edit_history_state(session_, target_id, HistoryState::Before);
    if (!state) return std::nullopt;
    // First, so that the restored rows are read with their speakers.
    const bool speakers_changed = apply_speaker_change(tx, project_id, target_id, false);
    auto restored = restore_segments_from_snapshot(tx, project_id, *state);
    // Speakers are not in the snapshot, so rows it calls unchanged may show another speaker.
    if (speakers_changed) last_added_or_deleted_ = true;
    project->edit_history_position = target_id;
    update_project(tx, *project);
    edit_history_log()->info("Undo: project {}, restored to before edit {}", project_id, target_id);
    return restored;
}

std::optional<std::vector<Segment>> EditHistoryService::redo(WriteTransaction& tx, std::int64_t project_id) {
    auto project = get_project(session_, project_id);
    if (!project) return std::nullopt;
    if (!project->edit_history_position) {
        edit_history_log()->info("Cannot redo: already at latest state for project {}", project_id);
        return std::nullopt;
    }
    auto ids = list_edit_history_ids(session_, project_id);
    if (ids.empty()) return std::nullopt;
    std::int64_t position = *project->edit_history_position;
    auto it = std::find(ids.begin(), ids.end(), position);
    if (it == ids.end()) {
        edit_history_log()->error("Invalid position {} for project {}", position, project_id);
        return std::nullopt;
    }
    const auto state = get_edit_history_state(session_, position, HistoryState::After);
    if (!state) return std::nullopt;
    const bool speakers_changed = apply_speaker_change(tx, project_id, position, true);
    auto restored = restore_segments_from_snapshot(tx, project_id, *state);
    if (speakers_changed) last_added_or_deleted_ = true;
    auto next = std::next(it);
    if (next == ids.end())
        project->edit_history_position.reset();
    else
        project->edit_history_position = *next;
    update_project(tx, *project);
    edit_history_log()->info("Redo: project {}, restored to after edit {}", project_id, position);
    return restored;
}

}  // namespace sonvero
