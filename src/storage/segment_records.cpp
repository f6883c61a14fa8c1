// Queries of the segments and raw_segments tables.
#include <charconv>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "storage/segment_place.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"
#include "storage/sqlite.hpp"
#include "util/json_parse.hpp"

namespace sonvero {

namespace {

// The speaker label lives in its own table, so a subquery fetches it as column 13; a segment
// without a label gets NULL there and reads as nullopt. Inside the subquery the id is qualified as
// segments.id to tie it to the outer row. Callers append their clause after the trailing space.
const std::string kSegmentSelect =
    "SELECT id, project_id, start_time, end_time, original_text, translated_text, audio_path, "
    "status, voice_role, raw_segment_ids, processing_status, created_at, updated_at, "
    "(SELECT label FROM segment_speakers WHERE segment_id = segments.id) "
    "FROM segments ";

const std::string kRawSelect =
    "SELECT id, project_id, segment_index, start_time, end_time, text, created_at "
    "FROM raw_segments ";

// The indices follow the column order of kSegmentSelect and must change with it. parse_id_list
// throws on a malformed raw_segment_ids, so one bad row makes the whole query that reads it fail.
Segment read_segment(const Statement& st) {
    Segment seg;
    seg.id = st.get_int64(0);
    seg.project_id = st.get_int64(1);
    seg.start_time = st.get_double(2);
    seg.end_time = st.get_double(3);
    seg.original_text = st.get_text(4);
    seg.translated_text = st.get_text(5);
    seg.audio_path = st.get_opt_text(6);
    seg.status = st.get_text(7);
    seg.voice_role = st.get_opt_text(8);
    seg.raw_segment_ids = parse_id_list(st.get_opt_text(9));
    seg.processing_status = st.get_opt_text(10);
    seg.created_at = st.get_text(11);
    seg.updated_at = st.get_text(12);
    seg.speaker = st.get_opt_text(13);
    return seg;
}

RawSegment read_raw(const Statement& st) {
    RawSegment raw;
    raw.id = st.get_int64(0);
    raw.project_id = st.get_int64(1);
    raw.segment_index = st.get_int64(2);
    raw.start_time = st.get_double(3);
    raw.end_time = st.get_double(4);
    raw.text = st.get_text(5);
    raw.created_at = st.get_text(6);
    return raw;
}

// Binds project_id .. processing_status (ten columns) from parameter 1.
void bind_segment_fields(Statement& st, const Segment& seg) {
    // Insert and update share these ten positions, so both statements must list the columns in
    // this order. The speaker is not among them, as it is no column of segments.
    st.bind(1, seg.project_id)
        .bind(2, seg.start_time)
        .bind(3, seg.end_time)
        .bind(4, seg.original_text)
        .bind(5, seg.translated_text)
        .bind(6, seg.audio_path)
        .bind(7, seg.status)
        .bind(8, seg.voice_role);
    // A missing list is stored as NULL and an empty one as "[]", which keeps the two apart when
    // parse_id_list reads them back.
    if (seg.raw_segment_ids) {
        st.bind(9, format_id_list(*seg.raw_segment_ids));
    } else {
        st.bind_null(9);
    }
    st.bind(10, seg.processing_status);
}

// Fast path for the stored form "[1, 2, 3]"; false when the text is anything else.
bool parse_plain_int_list(std::string_view t, std::vector<std::int64_t>& out) {
    auto skip_ws = [&](std::size_t i) {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\t' || t[i] == '\r')) ++i;
        return i;
    };
    // Traced on "[12, 13]": the bracket is passed, from_chars reads 12 and stops at the comma, the
    // comma and space are skipped, 13 is read, and the closing bracket must then be the last thing
    // but white space. On a false return, out may already hold some numbers, so the caller has to
    // clear it.
    std::size_t i = skip_ws(0);
    if (i >= t.size() || t[i] != '[') return false;
    i = skip_ws(i + 1);
    // An empty list is settled before the loop, because the loop expects a number first. This also
    // makes "[1,]" fail: after the comma it finds a bracket instead of a number.
    if (i < t.size() && t[i] == ']') return skip_ws(i + 1) == t.size();
    while (true) {
        // JSON numbers have no '+' and no leading zeros; leave such text to the full parser.
        if (i >= t.size() || t[i] == '+') return false;
        std::int64_t v = 0;
        auto [ptr, ec] = std::from_chars(t.data() + i, t.data() + t.size(), v);
        if (ec != std::errc()) return false;
        const std::size_t end = static_cast<std::size_t>(ptr - t.data());
        // The sign is not counted as a digit, so "0" and "-0" pass with one digit while "07" and
        // "-07" are turned down.
        const std::size_t first_digit = t[i] == '-' ? i + 1 : i;
        if (end - first_digit > 1 && t[first_digit] == '0') return false;
        out.push_back(v);
        i = skip_ws(end);
        if (i >= t.size()) return false;
        if (t[i] == ']') return skip_ws(i + 1) == t.size();
        // A number with a fraction or exponent ends up here: for "[1.5]" from_chars stops after
        // the 1, and the point is neither a bracket nor a comma.
        if (t[i] != ',') return false;
        i = skip_ws(i + 1);
    }
}

}  // namespace

// Gives "[12, 13, 14]" for three ids and "[]" for none. Besides the stored column, the lookups by
// id pass this text to json_each, so it must remain valid JSON.
std::string format_id_list(const std::vector<std::int64_t>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(ids[i]);
    }
    out += ']';
    return out;
}

// Tries the cheap scan first and parses full JSON only when that gives up, as it does for the text
// null.
std::optional<std::vector<std::int64_t>> parse_id_list(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::vector<std::int64_t> ids;
    if (parse_plain_int_list(*text, ids)) return ids;
    // Drops the numbers the scan stored before it gave up, which would otherwise come out twice.
    ids.clear();
    const auto parsed = try_parse_json(*text);
    if (parsed && parsed->is_null()) return std::nullopt;
    if (parsed && parsed->is_array()) {
        const auto& j = *parsed;
        bool all_ints = true;
        for (const auto& v : j) {
            // A number written as 2.0 counts as floating point here, so it is refused even though
            // its value is whole.
            if (!v.is_number_integer()) {
                all_ints = false;
                break;
            }
            ids.push_back(v.get<std::int64_t>());
        }
        if (all_ints) return ids;
    }
    throw std::runtime_error("Stored raw_segment_ids is not a list of integers: " + *text);
}

// ---- segments ----

void insert_segment(WriteTransaction& tx, Segment& seg) {
    Session& s = tx.session();
    auto st = s.conn().cached(
        "INSERT INTO segments (project_id, start_time, end_time, original_text, "
        "translated_text, audio_path, status, voice_role, raw_segment_ids, processing_status) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id, created_at, updated_at");
    bind_segment_fields(*st, seg);
    st->step();
    seg.id = st->get_int64(0);
    seg.created_at = st->get_text(1);
    seg.updated_at = st->get_text(2);
    st->run();
    // The label row needs the id that the insert has just produced, so it is written second.
    // Without a speaker no row is written, and the segment later reads back with nullopt.
    if (seg.speaker) {
        auto map = s.conn().cached("INSERT OR REPLACE INTO segment_speakers (segment_id, project_id, label) VALUES (?, ?, ?)");
        map->bind(1, seg.id).bind(2, seg.project_id).bind(3, *seg.speaker).run();
    }
    tx.touch(seg.project_id);
}

void insert_segments(WriteTransaction& tx, std::vector<Segment>& segs) {
    for (auto& seg : segs) insert_segment(tx, seg);
}

std::optional<Segment> get_segment(Session& s, std::int64_t id) {
    auto st = s.conn().cached(kSegmentSelect + "WHERE id = ?");
    st->bind(1, id);
    if (!st->step()) return std::nullopt;
    return read_segment(*st);
}

std::vector<Segment> get_segments_by_ids(Session& s, const std::vector<std::int64_t>& ids) {
    // The whole id list travels as one JSON parameter, so the SQL text is the same for any number
    // of ids and the cached statement fits each call. An id given twice still yields one row, and
    // an empty list yields none.
    auto st = s.conn().cached(kSegmentSelect +
                              "WHERE id IN (SELECT value FROM json_each(?)) ORDER BY id");
    st->bind(1, format_id_list(ids));
    std::vector<Segment> out;
    while (st->step()) out.push_back(read_segment(*st));
    return out;
}

std::vector<Segment> list_segments(Session& s, std::int64_t project_id) {
    auto st = s.conn().cached(kSegmentSelect + "WHERE project_id = ? ORDER BY start_time, id");
    st->bind(1, project_id);
    std::vector<Segment> out;
    while (st->step()) out.push_back(read_segment(*st));
    return out;
}

// Example with id@start rows 1@0, 2@5, 3@5, 4@5 and 5@9: segment 3 has index 2, previous 2, next
// 4, earlier 1 and later 5. For segment 5, previous is 4 but earlier is 2, since among equal start
// times earlier takes the lowest id.
SegmentPlace get_segment_place(Session& s, const Segment& seg) {
    const auto first = [&](const std::string& where, bool by_id) -> std::optional<Segment> {
        auto st = s.conn().cached(kSegmentSelect + where);
        st->bind(1, seg.project_id).bind(2, seg.start_time);
        // The earlier and later queries compare start times alone and have no third parameter, so
        // the id is bound only for the two that break ties by it.
        if (by_id) st->bind(3, seg.id);
        if (!st->step()) return std::nullopt;
        return read_segment(*st);
    };
    SegmentPlace place;
    {
        // Numbered parameters let ?2 stand twice in the condition while being bound once. The
        // condition is the same as that of the previous query below, so index is 0 exactly when
        // previous is empty.
        auto st = s.conn().cached(
            "SELECT COUNT(*) FROM segments WHERE project_id = ?1 AND (start_time < ?2 OR (start_time = ?2 AND id < ?3))");
        st->bind(1, seg.project_id).bind(2, seg.start_time).bind(3, seg.id);
        if (st->step()) place.index = static_cast<std::size_t>(st->get_int64(0));
    }
    place.previous = first("WHERE project_id = ?1 AND (start_time < ?2 OR (start_time = ?2 AND id < ?3)) "
                           "ORDER BY start_time DESC, id DESC LIMIT 1",
                           true);
    place.next = first("WHERE project_id = ?1 AND (start_time > ?2 OR (start_time = ?2 AND id > ?3)) "
                       "ORDER BY start_time, id LIMIT 1",
                       true);
    place.earlier = first("WHERE project_id = ?1 AND start_time < ?2 ORDER BY start_time DESC, id LIMIT 1", false);
    place.later = first("WHERE project_id = ?1 AND start_time > ?2 ORDER BY start_time, id LIMIT 1", false);
    return place;
}

bool update_segment(WriteTransaction& tx, Segment& seg) {
    Session& s = tx.session();
    auto st = s.conn().cached(
        "UPDATE segments SET project_id = ?, start_time = ?, end_time = ?, original_text = ?, "
        "translated_text = ?, audio_path = ?, status = ?, voice_role = ?, raw_segment_ids = ?, "
        "processing_status = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? RETURNING updated_at");
    bind_segment_fields(*st, seg);
    // The ten shared fields fill parameters 1 to 10, which leaves 11 for the id.
    st->bind(11, seg.id);
    if (!st->step()) return false;
    seg.updated_at = st->get_text(0);
    st->run();
    tx.touch(seg.project_id);
    return true;
}

bool delete_segment(WriteTransaction& tx, std::int64_t id) {
    Session& s = tx.session();
    // Labels are removed by segment id alone, since the project is not known until the next
    // statement returns it. If no segment has the id, the result is false and no project is
    // touched.
    s.conn().cached("DELETE FROM segment_speakers WHERE segment_id = ?")->bind(1, id).run();
    auto st = s.conn().cached("DELETE FROM segments WHERE id = ? RETURNING project_id");
    st->bind(1, id);
    if (!st->step()) return false;
    // The project id has to be taken from the returned row before run() moves the statement on.
    tx.touch(st->get_int64(0));
    st->run();
    return true;
}

int delete_segments_of_project(WriteTransaction& tx, std::int64_t project_id) {
    Session& s = tx.session();
    // A segment's speaker goes with it: a new segment may get its id.
    s.conn().cached("DELETE FROM segment_speakers WHERE project_id = ?")->bind(1, project_id).run();
    auto st = s.conn().cached("DELETE FROM segments WHERE project_id = ?");
    st->bind(1, project_id).run();
    tx.touch(project_id);
    return s.conn().changes();
}

int clear_segments_processing_status(WriteTransaction& tx, std::int64_t project_id) {
    Session& s = tx.session();
    // Rows whose status is already NULL are filtered out, so they keep their updated_at and do not
    // count. When nothing matched, the project is not touched either.
    auto st = s.conn().cached(
        "UPDATE segments SET processing_status = NULL, updated_at = CURRENT_TIMESTAMP "
        "WHERE project_id = ? AND processing_status IS NOT NULL");
    st->bind(1, project_id).run();
    const int n = s.conn().changes();
    if (n > 0) tx.touch(project_id);
    return n;
}

int reset_segment_translations(WriteTransaction& tx, std::int64_t project_id) {
    Session& s = tx.session();
    // The clip goes along with the translation because it was spoken from the old text. Original
    // text, times and voice_role stay as they are.
    auto st = s.conn().cached(
        "UPDATE segments SET translated_text = '', audio_path = NULL, status = 'transcribed', "
        "updated_at = CURRENT_TIMESTAMP WHERE project_id = ?");
    st->bind(1, project_id).run();
    tx.touch(project_id);
    return s.conn().changes();
}

int reset_segment_audio(WriteTransaction& tx, std::int64_t project_id) {
    Session& s = tx.session();
    // The CASE sees the status from before the update: "tts_done" becomes "translated", while a
    // segment still at "transcribed" stays there, as it has no translation to fall back to.
    auto st = s.conn().cached(
        "UPDATE segments SET audio_path = NULL, "
        "status = CASE WHEN status = 'tts_done' THEN 'translated' ELSE status END, "
        "updated_at = CURRENT_TIMESTAMP WHERE project_id = ?");
    st->bind(1, project_id).run();
    tx.touch(project_id);
    return s.conn().changes();
}

// ---- raw segments ----

void insert_raw_segment(WriteTransaction& tx, RawSegment& raw) {
    // segment_index is stored as the caller gives it, without a check for gaps or duplicates. Raw
    // segments have no updated_at, so only the id and created_at are read back.
    Session& s = tx.session();
    auto st = s.conn().cached(
        "INSERT INTO raw_segments (project_id, segment_index, start_time, end_time, text) "
        "VALUES (?, ?, ?, ?, ?) RETURNING id, created_at");
    st->bind(1, raw.project_id)
        .bind(2, raw.segment_index)
        .bind(3, raw.start_time)
        .bind(4, raw.end_time)
        .bind(5, raw.text);
    st->step();
    raw.id = st->get_int64(0);
    raw.created_at = st->get_text(1);
    st->run();
    tx.touch(raw.project_id);
}

void insert_raw_segments(WriteTransaction& tx, std::vector<RawSegment>& raws) {
    for (auto& raw : raws) insert_raw_segment(tx, raw);
}

std::vector<RawSegment> list_raw_segments(Session& s, std::int64_t project_id) {
    auto st = s.conn().cached(kRawSelect + "WHERE project_id = ? ORDER BY id");
    st->bind(1, project_id);
    std::vector<RawSegment> out;
    while (st->step()) out.push_back(read_raw(*st));
    return out;
}

std::vector<RawSegment> get_raw_segments_by_ids(Session& s, const std::vector<std::int64_t>& ids) {
    // Rows come back in transcript order rather than in the order of ids: asking for 9 and 4 gives
    // 9 first only if its segment_index is the lower one.
    auto st = s.conn().cached(kRawSelect +
                              "WHERE id IN (SELECT value FROM json_each(?)) "
                              "ORDER BY segment_index, id");
    st->bind(1, format_id_list(ids));
    std::vector<RawSegment> out;
    while (st->step()) out.push_back(read_raw(*st));
    return out;
}

// Only the raw rows are addressed here; a caller replacing the transcript removes the segments
// through delete_segments_of_project.
int delete_raw_segments_of_project(WriteTransaction& tx, std::int64_t project_id) {
    Session& s = tx.session();
    auto st = s.conn().cached("DELETE FROM raw_segments WHERE project_id = ?");
    st->bind(1, project_id).run();
    tx.touch(project_id);
    return s.conn().changes();
}

}  // namespace sonvero
