#pragma once
// Snapshot-based undo and redo of segment edits. Every edit is one history entry holding the
// project's whole segment list before and after it; the project's edit_history_position says
// which entries are undone (null: none; an entry id: that entry and all later ones).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/records.hpp"

namespace sonvero {

class Session;
class WriteTransaction;

class EditHistoryService {
public:
    // max_entries: how many entries a project keeps (history.max_entries unless given).
    explicit EditHistoryService(Session& session, std::optional<int> max_entries = std::nullopt);

    // The project's segments in ascending start time, one object each, as the stored
    // one-line JSON text (reads only). Written straight to text: a snapshot of a large project
    // is taken twice per edit.
    std::string get_segments_snapshot(std::int64_t project_id);
    // The same text for rows the caller already holds, in that order.
    static std::string snapshot_of(const std::vector<Segment>& segments);
    // A snapshot with the place of each row's object in it: an edit of one row that keeps the
    // order makes its "after" text by replacing that row's object alone.
    struct SnapshotText {
        std::string text;
        std::vector<std::pair<std::size_t, std::size_t>> rows;  // [begin, end) of each object
    };
    static SnapshotText snapshot_with_places(const std::vector<Segment>& segments);
    // The text of `before` with its row `index` written as `row`: snapshot_of of the rows with
    // that one replaced.
    static std::string snapshot_replacing(const SnapshotText& before, std::size_t index, const Segment& row);
    // True when the snapshot's row `index` is the row with this id.
    static bool snapshot_row_is(const SnapshotText& snapshot, std::size_t index, std::int64_t id);
    // The same with the places of the rows in the new text.
    static SnapshotText snapshot_replacing_row(const SnapshotText& before, std::size_t index, const Segment& row);
    // The rows of a stored snapshot, for project_id, with id 0; `ids`, when given, receives
    // the id each row had when the snapshot was taken (0 where it names none). Throws
    // std::runtime_error on a text that is not such a list.
    static std::vector<Segment> read_snapshot(std::int64_t project_id, std::string_view snapshot,
                                              std::vector<std::int64_t>* ids = nullptr);
    // Makes the project's segments those of the snapshot, writing only the rows that differ
    // (see the definition), and returns them as list_segments would; a damaged snapshot throws
    // and changes nothing.
    std::vector<Segment> restore_segments_from_snapshot(WriteTransaction& tx, std::int64_t project_id,
                                                        std::string_view snapshot);
    // Stores the entry (dropping undone entries first), deletes the oldest entries beyond the
    // kept number and clears the position, in the caller's transaction.
    EditHistory record_edit(WriteTransaction& tx, std::int64_t project_id, const std::string& action_type,
                            const nlohmann::ordered_json& action_data, const std::string& before,
                            const std::string& after);
    // (can undo, can redo).
    std::pair<bool, bool> get_undo_redo_status(std::int64_t project_id);
    // The project's segments after the step, or nothing when it is not possible.
    std::optional<std::vector<Segment>> undo(WriteTransaction& tx, std::int64_t project_id);
    std::optional<std::vector<Segment>> redo(WriteTransaction& tx, std::int64_t project_id);
    // The ids of the rows the last restore updated in place; whether it also deleted or added.
    const std::vector<std::int64_t>& last_updated_ids() const { return last_updated_; }
    bool last_restore_added_or_deleted() const { return last_added_or_deleted_; }
    // The snapshot text of the rows the last restore left (what get_segments_snapshot reads now).
    std::shared_ptr<const SnapshotText> last_restored_snapshot() const { return last_snapshot_; }

private:
    Session& session_;
    int max_entries_;
    std::vector<std::int64_t> last_updated_{};
    bool last_added_or_deleted_ = false;
    std::shared_ptr<const SnapshotText> last_snapshot_{};
};

}  // namespace sonvero
