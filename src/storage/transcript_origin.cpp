/*
 * Keeps one row per project that tells where its transcript came from: setting it inserts or
 * overwrites that row, and reading gives nothing when there is none. Both writers note the
 * project's change in the caller's transaction.
 */
#include "storage/transcript_origin.hpp"

#include "storage/database.hpp"
#include "storage/sqlite.hpp"
#include "storage/write_transaction.hpp"

namespace sonvero {

void set_transcript_origin(WriteTransaction& tx, std::int64_t project_id, const TranscriptOrigin& origin) {
    // The time is renewed on an overwrite too, as a column default would apply only to an insert.
    // The created_at in origin is not bound, so a caller's value has no effect.
    auto st = tx.session().conn().cached(
        "INSERT INTO transcript_origin (project_id, source, detail, format, cues) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(project_id) DO UPDATE SET source = excluded.source, detail = excluded.detail, "
        "format = excluded.format, cues = excluded.cues, created_at = CURRENT_TIMESTAMP");
    st->bind(1, project_id).bind(2, origin.source).bind(3, origin.detail).bind(4, origin.format).bind(5, origin.cues);
    st->run();
    tx.touch(project_id);
}

std::optional<TranscriptOrigin> get_transcript_origin(Session& s, std::int64_t project_id) {
    auto st = s.conn().cached(
        "SELECT source, detail, format, cues, created_at FROM transcript_origin WHERE project_id = ?");
    st->bind(1, project_id);
    if (!st->step()) return std::nullopt;
    return TranscriptOrigin{st->get_text(0), st->get_text(1), st->get_opt_text(2), st->get_int64(3), st->get_text(4)};
}

void delete_transcript_origin(WriteTransaction& tx, std::int64_t project_id) {
    tx.session().conn().cached("DELETE FROM transcript_origin WHERE project_id = ?")->bind(1, project_id).run();
    tx.touch(project_id);
}

}  // namespace sonvero
