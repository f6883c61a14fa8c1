/*
 * Stores a project's speakers in one table and the label of each segment in another, using the
 * connection's cached statements. Reads take a Session; writes take a WriteTransaction and note
 * the project's change through touch. Labels tie the two tables together within a project. Foreign
 * keys are off on the connection, so nothing cascades and both tables are cleared here explicitly.
 */
#include "storage/speaker_records.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/database.hpp"
#include "storage/sqlite.hpp"
#include "storage/write_transaction.hpp"

namespace sonvero {

namespace {

// Columns are read by position, so a SELECT that feeds this must list label, name, gender,
// voice_role, voice in that order. A NULL gender or voice role stays empty.
Speaker read_speaker_row(const Statement& st) {
    return Speaker{st.get_text(0), st.get_text(1), st.get_opt_text(2), st.get_opt_text(3), st.get_text(4)};
}

}  // namespace

int speaker_number(const std::string& label) {
    // At most five digits pass, so the largest result is 99999 and the sum below cannot overflow.
    // "S" alone and "S123456" give 0.
    if (label.size() < 2 || label.size() > 6 || label[0] != 'S') return 0;
    int n = 0;
    for (std::size_t i = 1; i < label.size(); ++i) {
        if (label[i] < '0' || label[i] > '9') return 0;
        n = n * 10 + (label[i] - '0');
    }
    return n;
}

std::vector<Speaker> list_speakers(Session& s, std::int64_t project_id) {
    // Shorter labels sort first: "S2" has length 2 and "S10" length 3, while plain text order
    // would put "S10" ahead.
    auto st = s.conn().cached(
        "SELECT label, name, gender, voice_role, voice FROM speakers WHERE project_id = ? "
        "ORDER BY length(label), label");
    st->bind(1, project_id);
    std::vector<Speaker> out;
    while (st->step()) out.push_back(read_speaker_row(*st));
    return out;
}

std::optional<Speaker> get_speaker(Session& s, std::int64_t project_id, const std::string& label) {
    auto st = s.conn().cached(
        "SELECT label, name, gender, voice_role, voice FROM speakers WHERE project_id = ? AND label = ?");
    st->bind(1, project_id).bind(2, label);
    if (!st->step()) return std::nullopt;
    return read_speaker_row(*st);
}

bool update_speaker(WriteTransaction& tx, std::int64_t project_id, const Speaker& speaker) {
    Connection& c = tx.session().conn();
    auto st = c.cached(
        "UPDATE speakers SET name = ?, gender = ?, voice_role = ?, voice = ? WHERE project_id = ? AND label = ?");
    st->bind(1, speaker.name).bind(2, speaker.gender).bind(3, speaker.voice_role).bind(4, speaker.voice);
    st->bind(5, project_id).bind(6, speaker.label).run();
    // SQLite counts matched rows even when the values stay the same, so 0 means there is no such
    // speaker, and the project is left untouched.
    if (c.changes() == 0) return false;
    tx.touch(project_id);
    return true;
}

void replace_speakers(WriteTransaction& tx, std::int64_t project_id, const std::vector<Speaker>& speakers,
                      const std::vector<std::pair<std::int64_t, std::string>>& labels) {
    // This also notes the project's change, so no touch follows the inserts.
    delete_speakers_of_project(tx, project_id);
    Connection& c = tx.session().conn();
    auto add = c.cached(
        "INSERT INTO speakers (project_id, label, name, gender, voice_role, voice) VALUES (?, ?, ?, ?, ?, ?)");
    for (const auto& sp : speakers) {
        add->bind(1, project_id).bind(2, sp.label).bind(3, sp.name).bind(4, sp.gender).bind(5, sp.voice_role);
        add->bind(6, sp.voice).run();
        // A statement that has run must be reset before it can be bound again; the lease does that
        // only when it ends.
        add->reset();
    }
    auto map = c.cached("INSERT INTO segment_speakers (segment_id, project_id, label) VALUES (?, ?, ?)");
    for (const auto& [segment_id, label] : labels) {
        map->bind(1, segment_id).bind(2, project_id).bind(3, label).run();
        map->reset();
    }
}

void set_segment_speaker(WriteTransaction& tx, std::int64_t project_id, std::int64_t segment_id,
                         const std::optional<std::string>& label) {
    Connection& c = tx.session().conn();
    if (label) {
        auto st = c.cached(
            "INSERT INTO segment_speakers (segment_id, project_id, label) VALUES (?, ?, ?) "
            "ON CONFLICT(segment_id) DO UPDATE SET project_id = excluded.project_id, label = excluded.label");
        st->bind(1, segment_id).bind(2, project_id).bind(3, *label).run();
    } else {
        c.cached("DELETE FROM segment_speakers WHERE segment_id = ?")->bind(1, segment_id).run();
    }
    tx.touch(project_id);
}

std::map<std::string, SpeakerShare> speaker_shares(Session& s, std::int64_t project_id) {
    // The join skips a mapping whose segment is gone, and a label without segments gets no entry.
    // Segments of S1 at 0 to 2.5 and 4 to 5 give 2 segments and 3.5 seconds.
    auto st = s.conn().cached(
        "SELECT m.label, count(*), total(g.end_time - g.start_time) FROM segment_speakers m "
        "JOIN segments g ON g.id = m.segment_id WHERE m.project_id = ? GROUP BY m.label");
    st->bind(1, project_id);
    std::map<std::string, SpeakerShare> out;
    while (st->step()) out[st->get_text(0)] = SpeakerShare{st->get_int64(1), st->get_double(2)};
    return out;
}

void delete_speakers_of_project(WriteTransaction& tx, std::int64_t project_id) {
    Connection& c = tx.session().conn();
    c.cached("DELETE FROM speakers WHERE project_id = ?")->bind(1, project_id).run();
    c.cached("DELETE FROM segment_speakers WHERE project_id = ?")->bind(1, project_id).run();
    tx.touch(project_id);
}

}  // namespace sonvero
