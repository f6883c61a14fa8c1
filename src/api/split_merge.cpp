// Split a segment at raw-segment boundaries or at a time, and merge two neighbours. Each is
// one history entry.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include "api/db_route.hpp"
#include "api/project_records.hpp"
#include "api/routes.hpp"
#include "api/schemas.hpp"
#include "api/segment_edits.hpp"
#include "config/settings.hpp"
#include "history/edit_history.hpp"
#include "storage/write_transaction.hpp"
#include "storage/records.hpp"
#include "util/log.hpp"

namespace sonvero {

namespace {

using boost::asio::awaitable;
using http::BodyReader;
using http::Request;
using http::Response;
using ordered_json = nlohmann::ordered_json;

const http::Rule kSplitAfter{.required = true, .min_len = 1};
const http::Rule kSplitTime{.required = true, .ge = 0.0, .le = MAX_MEDIA_SECONDS};
const http::Rule kMergePair{.required = true, .min_len = 2, .max_len = 2};

auto split_merge_log() { return get_logger("sonvero.api.segments"); }

// Plain helpers: GCC 12 mishandles initializer lists built inside coroutine frames.
ordered_json id_pair(std::int64_t a, std::int64_t b) { return ordered_json::array({a, b}); }
std::vector<Segment> segment_pair(const Segment& a, const Segment& b) { return {a, b}; }

awaitable<Response> split_segment(Request& req, Session& session) {
    auto segment_id = req.path_int("segment_id");
    BodyReader body(req);
    auto split_after = read_int_list(body, "split_after_raw_ids", kSplitAfter);
    body.finish();

    Segment seg = load_segment_or_404(session, segment_id);
    if (!seg.raw_segment_ids || seg.raw_segment_ids->size() < 2)
        throw http::HttpError(400, "Cannot split: segment has fewer than 2 raw segments");
    const auto& raw_ids = *seg.raw_segment_ids;
    std::map<std::int64_t, RawSegment> raws;
    for (auto& r : get_raw_segments_by_ids(session, raw_ids)) raws.emplace(r.id, std::move(r));

    std::vector<std::size_t> positions;
    for (auto id : split_after) {
        auto it = std::find(raw_ids.begin(), raw_ids.end(), id);
        if (it == raw_ids.end())
            throw http::HttpError(400, "Raw segment " + std::to_string(id) + " is not part of this segment");
        auto pos = static_cast<std::size_t>(it - raw_ids.begin());
        if (pos == raw_ids.size() - 1) throw http::HttpError(400, "Cannot split after the last raw segment");
        positions.push_back(pos);
    }
    // The parts are rebuilt from the stored raw segments; every one of them must be there.
    for (auto id : raw_ids)
        if (!raws.count(id)) throw http::HttpError(400, "Raw segment data is incomplete for this segment");
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());

    std::vector<std::vector<std::int64_t>> groups;
    std::size_t from = 0;
    for (auto pos : positions) {
        groups.emplace_back(raw_ids.begin() + from, raw_ids.begin() + pos + 1);
        from = pos + 1;
    }
    groups.emplace_back(raw_ids.begin() + from, raw_ids.end());

    WriteTransaction tx(session);
    EditHistoryService history(session);
    auto before = history.get_segments_snapshot(seg.project_id);
    std::vector<Segment> parts;
    for (const auto& group : groups) {
        Segment part;
        part.project_id = seg.project_id;
        part.start_time = raws.at(group.front()).start_time;
        part.end_time = raws.at(group.back()).end_time;
        for (std::size_t i = 0; i < group.size(); ++i)
            part.original_text += (i ? " " : "") + raws.at(group[i]).text;
        part.status = "transcribed";
        part.voice_role = seg.voice_role;
        part.speaker = seg.speaker;
        part.raw_segment_ids = group;
        insert_segment(tx, part);
        parts.push_back(std::move(part));
    }
    delete_segment(tx, segment_id);
    split_merge_log()->info("Split segment {} into {} segments (pending translation)", segment_id, parts.size());

    auto after = history.get_segments_snapshot(seg.project_id);
    ordered_json data;
    data["original_segment_id"] = segment_id;
    data["split_after_raw_ids"] = split_after;
    ordered_json new_ids = ordered_json::array();
    for (const auto& p : parts) new_ids.push_back(p.id);
    data["new_segment_ids"] = new_ids;
    history.record_edit(tx, seg.project_id, "split", data, before, after);
    tx.commit();
    co_return Response::json_text(segments_with_history_text(parts, history.get_undo_redo_status(seg.project_id)));
}

// ---- dividing a text at a time ----

// One word of a text: its bytes [begin, end).
struct WordSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
};

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<WordSpan> words_of(std::string_view text) {
    std::vector<WordSpan> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(static_cast<unsigned char>(text[i]))) ++i;
        if (i == text.size()) break;
        WordSpan w{i, i};
        while (i < text.size() && !is_blank(static_cast<unsigned char>(text[i]))) ++i;
        w.end = i;
        words.push_back(w);
    }
    return words;
}

// Characters (not bytes) of text[from, to): a proportion of a text is one of what is read.
double chars_between(std::string_view text, std::size_t from, std::size_t to) {
    std::size_t n = 0;
    for (std::size_t i = from; i < to; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
    return static_cast<double>(n);
}

// A place where a text may be cut, before word `index`, with the times [lo, hi] it stands for
// (the blank between two words, or the pause between two recognised fragments).
struct Cut {
    std::size_t index = 0;
    double lo = 0.0;
    double hi = 0.0;
};

std::size_t nearest_cut(const std::vector<Cut>& cuts, double t) {
    std::size_t best = cuts.front().index;
    double best_distance = std::numeric_limits<double>::infinity();
    for (const auto& c : cuts) {
        const double d = t < c.lo ? c.lo - t : t > c.hi ? t - c.hi : 0.0;
        if (d < best_distance) {
            best_distance = d;
            best = c.index;
        }
    }
    return best;
}

// The cuts of a text taken as spoken evenly over [a, b]: each blank between two words at the
// times its characters take. Word indices start at `offset`.
void even_cuts(std::string_view text, const std::vector<WordSpan>& words, double a, double b, std::size_t offset,
               std::vector<Cut>& out) {
    if (words.size() < 2) return;
    const std::size_t origin = words.front().begin;
    const double total = chars_between(text, origin, words.back().end);
    const auto at = [&](std::size_t byte) { return a + (b - a) * chars_between(text, origin, byte) / total; };
    for (std::size_t k = 1; k < words.size(); ++k)
        out.push_back({offset + k, at(words[k - 1].end), at(words[k].begin)});
}

// The cuts allowed in a text of `count` words: between words; with fewer than two words the
// text goes whole to one side, the one nearer in time ([a, b] is when it is spoken).
void edge_cuts(std::size_t count, double a, double b, std::vector<Cut>& cuts) {
    if (count >= 2) return;
    cuts.push_back({0, a, a});
    cuts.push_back({count, b, b});
}

// Where a text spoken evenly over [a, b] is cut for time t: the word boundary nearest to the
// character position proportional to t.
std::size_t cut_evenly(std::string_view text, const std::vector<WordSpan>& words, double a, double b, double t) {
    std::vector<Cut> cuts;
    even_cuts(text, words, a, b, 0, cuts);
    edge_cuts(words.size(), a, b, cuts);
    return nearest_cut(cuts, t);
}

// The cut of a segment's text from the times of the recogniser's fragments it was made of:
// nothing when they do not cover t or their words are not the segment's (the text was edited
// or rewritten). `raw_place` receives, for each word index where a fragment begins (and 0 and
// the word count), the position in the segment's raw id list where the ids part there.
std::optional<std::size_t> cut_by_fragments(std::string_view text, const std::vector<WordSpan>& words,
                                            const std::vector<const RawSegment*>& raws, double t,
                                            std::map<std::size_t, std::size_t>& raw_place) {
    std::vector<Cut> cuts;
    std::size_t offset = 0;
    const RawSegment* previous = nullptr;
    double first_start = 0.0, last_end = 0.0;
    raw_place[0] = 0;
    for (std::size_t p = 0; p < raws.size(); ++p) {
        const RawSegment& raw = *raws[p];
        const auto raw_words = words_of(raw.text);
        if (raw_words.empty()) continue;
        if (offset + raw_words.size() > words.size()) return std::nullopt;
        for (std::size_t i = 0; i < raw_words.size(); ++i) {
            const WordSpan& w = words[offset + i];
            const WordSpan& r = raw_words[i];
            if (text.substr(w.begin, w.end - w.begin) != std::string_view(raw.text).substr(r.begin, r.end - r.begin))
                return std::nullopt;
        }
        if (previous) {
            cuts.push_back({offset, std::min(previous->end_time, raw.start_time),
                            std::max(previous->end_time, raw.start_time)});
            raw_place[offset] = p;
        } else {
            first_start = raw.start_time;
        }
        last_end = std::max(last_end, raw.end_time);
        even_cuts(raw.text, raw_words, raw.start_time, raw.end_time, offset, cuts);
        offset += raw_words.size();
        previous = &raw;
    }
    if (!previous || offset != words.size() || t < first_start || t > last_end) return std::nullopt;
    raw_place[words.size()] = raws.size();
    edge_cuts(words.size(), first_start, last_end, cuts);
    return nearest_cut(cuts, t);
}

// The words before `k` and the words from `k` on, without the blanks around them.
std::pair<std::string, std::string> divide_text(std::string_view text, const std::vector<WordSpan>& words,
                                                std::size_t k) {
    if (words.empty()) return {};
    std::string first, second;
    if (k > 0) first = std::string(text.substr(words.front().begin, words[k - 1].end - words.front().begin));
    if (k < words.size()) second = std::string(text.substr(words[k].begin, words.back().end - words[k].begin));
    return {std::move(first), std::move(second)};
}

// What a half of a divided segment is: text and translation are its own, the clip of the
// whole fits neither half, so no half is "tts_done".
std::string status_of_half(const Segment& whole, const std::string& translation) {
    if (translation.empty()) return "transcribed";
    return whole.status == "translation_updated" ? "translation_updated" : "translated";
}

// The two halves of `seg` cut at time t, not yet stored: the original text divided at the word
// nearest t, the translation at the same share of its characters.
struct Halves {
    Segment first;
    Segment second;
    std::size_t cut = 0;    // words of the original in the first half
    std::size_t words = 0;  // words of the original
    bool by_fragments = false;
};

Halves divide_segment(Session& session, const Segment& seg, double t) {
    Halves out;
    const auto words = words_of(seg.original_text);
    out.words = words.size();
    std::optional<std::size_t> k;
    std::map<std::size_t, std::size_t> raw_place;
    if (seg.raw_segment_ids && !seg.raw_segment_ids->empty()) {
        std::map<std::int64_t, RawSegment> found;
        for (auto& r : get_raw_segments_by_ids(session, *seg.raw_segment_ids)) found.emplace(r.id, std::move(r));
        std::vector<const RawSegment*> raws;
        for (auto id : *seg.raw_segment_ids)
            if (auto it = found.find(id); it != found.end()) raws.push_back(&it->second);
        if (raws.size() == seg.raw_segment_ids->size())
            k = cut_by_fragments(seg.original_text, words, raws, t, raw_place);
    }
    out.by_fragments = k.has_value();
    if (!k) k = cut_evenly(seg.original_text, words, seg.start_time, seg.end_time, t);
    out.cut = *k;
    auto original = divide_text(seg.original_text, words, *k);

    // The translation has no times of its own: it is cut at the same share of its characters
    // as the original (or of the time, when there is no original text).
    double share = (t - seg.start_time) / (seg.end_time - seg.start_time);
    if (!words.empty()) {
        const double total = chars_between(seg.original_text, words.front().begin, words.back().end);
        share = *k == 0             ? 0.0
                : *k == words.size() ? 1.0
                                     : chars_between(seg.original_text, words.front().begin, words[*k].begin) / total;
    }
    const auto translated_words = words_of(seg.translated_text);
    auto translation = divide_text(seg.translated_text, translated_words,
                                   cut_evenly(seg.translated_text, translated_words, 0.0, 1.0, share));

    for (Segment* half : {&out.first, &out.second}) {
        half->project_id = seg.project_id;
        half->voice_role = seg.voice_role;
        half->speaker = seg.speaker;
    }
    out.first.start_time = seg.start_time;
    out.first.end_time = t;
    out.first.original_text = std::move(original.first);
    out.first.translated_text = std::move(translation.first);
    out.first.status = status_of_half(seg, out.first.translated_text);
    out.second.start_time = t;
    out.second.end_time = seg.end_time;
    out.second.original_text = std::move(original.second);
    out.second.translated_text = std::move(translation.second);
    out.second.status = status_of_half(seg, out.second.translated_text);

    // A half keeps raw ids only when its text is made of whole fragments.
    if (out.by_fragments) {
        if (auto place = raw_place.find(*k); place != raw_place.end()) {
            const auto& ids = *seg.raw_segment_ids;
            const auto middle = ids.begin() + static_cast<std::ptrdiff_t>(place->second);
            if (middle != ids.begin()) out.first.raw_segment_ids = std::vector<std::int64_t>(ids.begin(), middle);
            if (middle != ids.end()) out.second.raw_segment_ids = std::vector<std::int64_t>(middle, ids.end());
        }
    }
    return out;
}

awaitable<Response> split_segment_at_time(Request& req, Session& session) {
    auto segment_id = req.path_int("segment_id");
    BodyReader body(req);
    auto time = body.number("time", kSplitTime);
    body.finish();
    double t = *time;

    // What the halves are made of is read inside the transaction that writes them.
    WriteTransaction tx(session);
    Segment seg = load_segment_or_404(session, segment_id);
    if (t <= seg.start_time || t >= seg.end_time)
        throw http::HttpError(400, "Split time " + format_seconds(t) + " must be between segment start (" +
                                       format_seconds(seg.start_time) + ") and end (" +
                                       format_seconds(seg.end_time) + ")");

    EditHistoryService history(session);
    auto before = history.get_segments_snapshot(seg.project_id);
    Halves halves = divide_segment(session, seg, t);
    insert_segment(tx, halves.first);
    insert_segment(tx, halves.second);
    delete_segment(tx, segment_id);
    split_merge_log()->info("Split segment {} at time {} into 2 segments (text cut after word {} of {}{})", segment_id,
                            format_seconds(t), halves.cut, halves.words,
                            halves.by_fragments ? ", by the recognised fragments' times" : "");

    auto after = history.get_segments_snapshot(seg.project_id);
    ordered_json data;
    data["original_segment_id"] = segment_id;
    data["split_time"] = t;
    data["new_segment_ids"] = id_pair(halves.first.id, halves.second.id);
    history.record_edit(tx, seg.project_id, "split_at_time", data, before, after);
    tx.commit();
    auto parts = segment_pair(halves.first, halves.second);
    co_return Response::json_text(segments_with_history_text(parts, history.get_undo_redo_status(seg.project_id)));
}

awaitable<Response> merge_segments(Request& req, Session& session) {
    BodyReader body(req);
    auto ids = read_int_list(body, "segment_ids", kMergePair);
    body.finish();

    auto found = get_segments_by_ids(session, ids);
    if (found.size() != 2) throw http::HttpError(404, "One or both segments not found");
    std::stable_sort(found.begin(), found.end(),
                     [](const Segment& a, const Segment& b) { return a.start_time < b.start_time; });
    const Segment& first = found[0];
    const Segment& second = found[1];
    if (first.project_id != second.project_id) throw http::HttpError(400, "Segments must be from the same project");
    double max_gap = get_settings().services.segment_merger.max_merge_gap_seconds;
    if (std::fabs(first.end_time - second.start_time) > max_gap)
        throw http::HttpError(400, "Segments are not adjacent (gap > " + format_general(max_gap) + " seconds)");

    WriteTransaction tx(session);
    EditHistoryService history(session);
    auto before = history.get_segments_snapshot(first.project_id);
    Segment merged;
    merged.project_id = first.project_id;
    merged.start_time = first.start_time;
    merged.end_time = second.end_time;
    merged.original_text = first.original_text + " " + second.original_text;
    merged.status = "transcribed";
    merged.voice_role = first.voice_role;
    merged.speaker = first.speaker;
    std::vector<std::int64_t> raw;
    if (first.raw_segment_ids) raw = *first.raw_segment_ids;
    if (second.raw_segment_ids) raw.insert(raw.end(), second.raw_segment_ids->begin(), second.raw_segment_ids->end());
    if (!raw.empty()) merged.raw_segment_ids = raw;
    delete_segment(tx, first.id);
    delete_segment(tx, second.id);
    insert_segment(tx, merged);
    split_merge_log()->info("Merged segments {} into one segment (pending translation)", format_id_list_text(ids));

    auto after = history.get_segments_snapshot(merged.project_id);
    ordered_json data;
    data["original_segment_ids"] = ids;
    data["new_segment_id"] = merged.id;
    history.record_edit(tx, merged.project_id, "merge", data, before, after);
    tx.commit();
    auto status = history.get_undo_redo_status(merged.project_id);
    JsonWriter w;
    w.begin_object();
    w.key("segment");
    write_segment_in_project(w, merged);
    w.member("can_undo", status.first);
    w.member("can_redo", status.second);
    w.end_object();
    co_return Response::json_text(w.take());
}

}  // namespace

void register_split_merge_routes(http::Router& router) {
    const std::string base = std::string(API_PREFIX) + "/segments";
    namespace s = http::schema;
    router.add("POST", base + "/merge", with_db(merge_segments), "segments",
               {.summary = "Merge two neighbouring segments into one",
                .body = {{"segment_ids", s::array(s::integer()), kMergePair}},
                .answer = s::ref("Merged"),
                .errors = {503}});
    router.add("POST", base + "/{segment_id:int}/split", with_db(split_segment), "segments",
               {.summary = "Split a segment after the given raw segments",
                .body = {{"split_after_raw_ids", s::array(s::integer()), kSplitAfter}},
                .answer = s::ref("SegmentsWithHistory"),
                .errors = {503}});
    router.add("POST", base + "/{segment_id:int}/split-at-time", with_db(split_segment_at_time), "segments",
               {.summary = "Split a segment in two at a time inside it",
                .body = {{"time", s::number(), kSplitTime}},
                .answer = s::ref("SegmentsWithHistory"),
                .errors = {503}});
}

}  // namespace sonvero
