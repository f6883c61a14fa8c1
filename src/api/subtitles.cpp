// Subtitles in: the streams a project's video carries, and subtitles imported as the
// project's transcript or as its translation.

#include <filesystem>
#include <fstream>

#include "api/db_route.hpp"
#include "api/jobs.hpp"
#include "api/project_records.hpp"
#include "api/routes.hpp"
#include "history/edit_history.hpp"
#include "http/openapi.hpp"
#include "http/validation.hpp"
#include "media/probe.hpp"
#include "media/subtitle_import.hpp"
#include "media/subtitle_parse.hpp"
#include "storage/cleanup.hpp"
#include "storage/records.hpp"
#include "storage/transcript_origin.hpp"
#include "storage/write_transaction.hpp"
#include "util/json_writer.hpp"
#include "util/language_codes.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/time_format.hpp"

namespace sonvero {

namespace {

using boost::asio::awaitable;
using http::BodyReader;
using http::Request;
using http::Response;
using http::Rule;

namespace fs = std::filesystem;
using subtitles::SubtitleFormat;

// A subtitle file larger than this is not one.
constexpr std::uintmax_t MAX_SUBTITLE_FILE_BYTES = 16u << 20;

// A path that is missing, not a regular file or unreadable gives the same 400, because the
// error_code overload returns false instead of throwing. The project is taken by reference into a
// coroutine, so a caller must keep it alive until the await ends; both callers hold it in their
// own frame.
awaitable<std::vector<SubtitleStream>> video_subtitle_streams(const Project& project) {
    std::error_code ec;
    if (!fs::is_regular_file(project.video_path, ec))
        throw http::HttpError(400, "Video file not found: " + project.video_path);
    try {
        // A std::runtime_error from probing, such as for a file that exists but can't be probed,
        // becomes a 400 with its message. Exceptions of other types pass through unchanged.
        co_return co_await probe_subtitle_streams(project.video_path);
    } catch (const std::runtime_error& e) {
        throw http::HttpError(400, e.what());
    }
}

awaitable<Response> subtitle_streams_handler(Request& req, Session& session) {
    const Project project = load_project_or_404(session, req.path_int("project_id"));
    const std::vector<SubtitleStream> streams = co_await video_subtitle_streams(project);
    http::Json out = http::Json::array();
    for (const auto& s : streams) {
        http::Json entry;
        entry["index"] = s.index;
        entry["codec"] = s.codec;
        // An absent language, code or title is written as JSON null rather than left out, since
        // the schema lists all six keys as required.
        entry["language"] = s.language ? http::Json(*s.language) : http::Json();
        // The code is null in two cases: the stream has no language tag, or two_letter_language
        // yields nothing for the tag. The raw tag still goes out under "language".
        const auto code = s.language ? two_letter_language(*s.language) : std::nullopt;
        entry["language_code"] = code ? http::Json(*code) : http::Json();
        entry["title"] = s.title ? http::Json(*s.title) : http::Json();
        entry["text"] = s.text;
        out.push_back(std::move(entry));
    }
    co_return Response::json(out);
}

// Reports a fault found after body validation has finished, in the shape of a validation error
// located at ["body", member], so the client can tie it to the field it sent. It never returns,
// which lets callers use a value right after the check that guards it.
[[noreturn]] void refuse(const char* member, const std::string& message) {
    throw http::ValidationError({http::ValidationIssue{http::Json::array({"body", member}), message, "value_error", {}}});
}

// Reads the whole file into memory, so the size is checked before the buffer is allocated. A file
// of exactly 16 MiB is still accepted. Every failure ends in a 400 that names the path.
std::string read_subtitle_file(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw http::HttpError(400, "Subtitle file not found: " + path);
    const auto size = fs::file_size(path, ec);
    if (ec) throw http::HttpError(400, "Cannot read the subtitle file " + path + ": " + ec.message());
    if (size > MAX_SUBTITLE_FILE_BYTES)
        throw http::HttpError(400, "Subtitle file is too large (over 16 MiB): " + path);
    std::ifstream in(path, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    // read fails when it gets fewer bytes than asked, so a file that shrank after its size was
    // taken, or that couldn't be opened, is refused rather than parsed with trailing zero bytes.
    // Bytes appended since then are ignored.
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        throw http::HttpError(400, "Cannot read the subtitle file " + path);
    return bytes;
}

// Where the cues come from, as the request gives it.
struct SubtitleSource {
    std::optional<std::string> path;
    std::optional<std::string> text;
    // Set only together with text. For a path the format comes from the extension, and for a
    // stream from its codec.
    std::optional<SubtitleFormat> format;
    std::optional<std::int64_t> stream;
    // Names the request field to blame when the content turns out unusable. It relies on exactly
    // one of the three being set, which import_subtitles_handler checks.
    const char* member() const { return path ? "path" : text ? "text" : "stream"; }
};

// The three kinds of source reduced to one form, so that parsing and both imports need not know
// where the bytes came from. language is also filled from a file name such as "talk.es.srt", and
// stays empty for pasted text.
struct LoadedSubtitles {
    std::string bytes;
    SubtitleFormat format = SubtitleFormat::Srt;
    TranscriptOrigin origin;
    std::optional<std::string> language;  // of a tagged stream, as our code
};

const char* format_name(SubtitleFormat f) {
    switch (f) {
        case SubtitleFormat::Srt: return "srt";
        case SubtitleFormat::Vtt: return "vtt";
        case SubtitleFormat::Ass: return "ass";
    }
    // Reached only for a value outside the enumerators; it gives the function a result on every
    // path.
    return "srt";
}

// Expects a source that the handler has validated: format and the extension lookup are
// dereferenced without a check. Both parameters are references, so they must outlive the await.
awaitable<LoadedSubtitles> load_subtitles(const SubtitleSource& source, const Project& project) {
    LoadedSubtitles out;
    if (source.text) {
        out.bytes = *source.text;
        out.format = *source.format;
        out.origin.detail = "text";
    } else if (source.path) {
        out.format = *subtitles::subtitle_format_for(fs::path(*source.path).extension().string());
        std::string path = *source.path;
        // The lambda captures path by reference. That holds because path lives in this coroutine's
        // frame, which stays in place until the awaited read is done.
        out.bytes = co_await offload([&path] { return read_subtitle_file(path); });
        out.origin.detail = *source.path;
        // "talk.es.srt": the language players read from such a name.
        const fs::path stem = fs::path(*source.path).stem();
        // For "talk.es.srt" the stem is "talk.es", its extension ".es", and substr(1) drops the
        // dot to leave "es". A plain "talk.srt" has the stem "talk" with no extension, so language
        // stays empty.
        if (stem.has_extension()) out.language = two_letter_language(stem.extension().string().substr(1));
    } else {
        const std::vector<SubtitleStream> streams = co_await video_subtitle_streams(project);
        // This must come before the search below: the iterator is dereferenced without comparing
        // it to end(), so an index that isn't in the list has to be refused here.
        if (auto why = stream_refusal(streams, *source.stream)) refuse("stream", *why);
        const auto it = std::find_if(streams.begin(), streams.end(),
                                     [&](const SubtitleStream& s) { return s.index == *source.stream; });
        // Kept in the stream's own form where we read it: ASS keeps its speakers, WebVTT its voices.
        const bool ass = it->codec == "ass" || it->codec == "ssa";
        const bool vtt = it->codec == "webvtt";
        // Any codec other than ass, ssa and webvtt is extracted as SRT. The name given to the
        // extraction and out.format must change together, because the parser reads the bytes by
        // out.format.
        out.format = ass ? SubtitleFormat::Ass : vtt ? SubtitleFormat::Vtt : SubtitleFormat::Srt;
        try {
            out.bytes = co_await extract_subtitle_stream(project.video_path, it->index,
                                                         ass ? "ass" : vtt ? "webvtt" : "srt");
        } catch (const std::runtime_error& e) {
            throw http::HttpError(400, e.what());
        }
        if (it->language) out.language = two_letter_language(*it->language);
        // The detail keeps the stream's own tag, not the two-letter code: index 2 tagged "spa"
        // gives "stream 2 (spa)", and an untagged one gives "stream 2".
        out.origin.detail = "stream " + std::to_string(it->index) + (it->language ? " (" + *it->language + ")" : "");
    }
    out.origin.source = "subtitles";
    out.origin.format = format_name(out.format);
    co_return out;
}

void write_notes(JsonWriter& w, const char* key, const std::vector<subtitles::ImportNote>& notes) {
    w.key(key);
    w.begin_array();
    for (const auto& n : notes) {
        w.begin_object();
        w.member("line", static_cast<std::int64_t>(n.line));
        w.member("reason", n.reason);
        w.member("text", n.text);
        w.end_object();
    }
    w.end_array();
}

// Turns the parser's skipped entries into ImportNote, so that they can share a list and
// write_notes with the notes that planning produces.
std::vector<subtitles::ImportNote> parser_notes(const subtitles::ParsedSubtitles& parsed) {
    std::vector<subtitles::ImportNote> notes;
    for (const auto& s : parsed.skipped) notes.push_back({s.line, s.reason, s.text});
    return notes;
}

// The cues replace the project's segments as a new recognition would: the same clean-up of
// every language, one raw row per cue, status "transcribed".
std::string import_as_original(Session& session, std::int64_t project_id, const subtitles::ParsedSubtitles& parsed,
                               bool merge, LoadedSubtitles& loaded) {
    // The project is loaded again inside the transaction, as the handler's copy was read before
    // its awaits and may be out of date by now.
    WriteTransaction tx(session);
    Project project = load_project_or_404(session, project_id);
    // Checked before the clean-up, so that a 409 is thrown before anything of the project has been
    // removed.
    if (!unfinished_jobs(session, project_id).empty())
        throw http::HttpError(409, "A job of this project is pending or running; wait for it to end or cancel it "
                                   "before replacing its segments");
    CleanupService(tx).cleanup_for_asr(project_id);

    std::vector<RawSegment> raws;
    raws.reserve(parsed.cues.size());
    for (std::size_t i = 0; i < parsed.cues.size(); ++i) {
        RawSegment raw;
        raw.project_id = project_id;
        // Raw rows are numbered from 0 in cue order, so raws[i] always belongs to parsed.cues[i].
        // The linking of sentences to raw rows further down depends on this.
        raw.segment_index = static_cast<std::int64_t>(i);
        raw.start_time = parsed.cues[i].start;
        raw.end_time = parsed.cues[i].end;
        raw.text = parsed.cues[i].text;
        raws.push_back(std::move(raw));
    }
    // Must run before the segments are built, because their raw_segment_ids are read from the id
    // fields of these same rows.
    insert_raw_segments(tx, raws);

    // With merge on, one sentence may span several cues; each sentence lists the positions of its
    // cues.
    const subtitles::TranscriptPlan plan = subtitles::plan_transcript(parsed.cues, merge);
    std::vector<Segment> segments;
    segments.reserve(plan.sentences.size());
    for (const auto& sentence : plan.sentences) {
        Segment segment;
        segment.project_id = project_id;
        segment.start_time = sentence.start;
        segment.end_time = sentence.end;
        segment.original_text = sentence.text;
        segment.status = "transcribed";
        std::vector<std::int64_t> ids;
        // c is a cue position, not a database id. A sentence made of cues 0 and 1 gets the ids of
        // raws[0] and raws[1].
        for (std::size_t c : sentence.cues) ids.push_back(raws[c].id);
        segment.raw_segment_ids = std::move(ids);
        segments.push_back(std::move(segment));
    }
    insert_segments(tx, segments);

    // Loaded afresh after the clean-up and the inserts, so that update_project doesn't write back
    // values read before them.
    project = load_project_or_404(session, project_id);
    project.status = "transcribed";
    // Only "auto" is replaced; a language already set on the project wins over the one found in
    // the file name or stream tag. With pasted text there is none to take, so "auto" stays.
    if (project.source_language == "auto" && loaded.language) project.source_language = *loaded.language;
    update_project(tx, project);
    // Counts the parsed cues, not the segments, so after merging it can be larger than the number
    // of segments.
    loaded.origin.cues = static_cast<std::int64_t>(parsed.cues.size());
    set_transcript_origin(tx, project_id, loaded.origin);
    tx.renew(project_id);
    tx.commit();
    // Logged after the commit, so the line appears only for an import that went through.
    // Dereferencing format is valid because load_subtitles sets it for every source.
    get_logger("sonvero.api")->info("Project {}: {} segments imported from {} subtitles ({})", project_id,
                                    segments.size(), *loaded.origin.format, loaded.origin.detail);

    JsonWriter w;
    w.begin_object();
    w.member("segments", static_cast<std::int64_t>(segments.size()));
    w.member("cues", static_cast<std::int64_t>(parsed.cues.size()));
    // "skipped" holds what the parser left out, while "adjusted" holds the planner's notes. The
    // translation import has no "adjusted" list, which is why the schema doesn't require it.
    write_notes(w, "skipped", parser_notes(parsed));
    write_notes(w, "adjusted", plan.adjusted);
    w.end_object();
    return w.take();
}

// The cues become the translations of the segments they overlap, in the project's current
// target language, as one undoable edit.
std::string import_as_translation(Session& session, std::int64_t project_id, const subtitles::ParsedSubtitles& parsed,
                                  const LoadedSubtitles& loaded) {
    // The segments are read, changed and recorded in history under this one transaction, so the
    // planned positions and the undo snapshots refer to the same rows.
    WriteTransaction tx(session);
    const Project project = load_project_or_404(session, project_id);
    std::vector<Segment> rows = list_segments(session, project_id);
    if (rows.empty())
        throw http::HttpError(400, "The project has no segments to translate: import the subtitles as the original "
                                   "or recognise the speech first");
    std::vector<std::pair<double, double>> times;
    times.reserve(rows.size());
    // times keeps the order of rows, as plan.texts refers to segments by position: position 3
    // there means rows[3].
    for (const Segment& s : rows) times.emplace_back(s.start_time, s.end_time);
    const subtitles::TranslationPlan plan = subtitles::plan_translation(parsed.cues, times);

    std::vector<subtitles::ImportNote> skipped = parser_notes(parsed);
    // The parser's notes come first, then the cues the planner couldn't place; the client gets
    // them as one list.
    skipped.insert(skipped.end(), plan.skipped.begin(), plan.skipped.end());
    EditHistoryService history(session);
    // When no cue matches a segment, nothing is updated and no undo step is recorded. The answer
    // then reports 0 segments along with the skipped notes.
    if (!plan.texts.empty()) {
        // Taken before the loop because the loop changes rows in place; afterwards the old
        // translations would be gone from memory.
        const std::string before = EditHistoryService::snapshot_of(rows);
        http::Json ids = http::Json::array();
        for (const auto& [position, text] : plan.texts) {
            Segment& s = rows[position];
            // A clip is stale exactly as after an edit of the translation.
            s.translated_text = text;
            s.status = "translation_updated";
            s.audio_path.reset();
            update_segment(tx, s);
            ids.push_back(s.id);
        }
        nlohmann::ordered_json data;
        data["segment_ids"] = std::move(ids);
        data["language"] = project.target_language;
        data["source"] = loaded.origin.detail;
        // Recorded in the same transaction as the segment updates, so the edit and its undo entry
        // are committed together. The second snapshot is of the rows just changed.
        history.record_edit(tx, project_id, "import_translation", data, before, EditHistoryService::snapshot_of(rows));
    }
    tx.commit();

    // Read after the commit, so the flags take the new edit into account.
    const auto [can_undo, can_redo] = history.get_undo_redo_status(project_id);
    JsonWriter w;
    w.begin_object();
    w.member("segments", static_cast<std::int64_t>(plan.texts.size()));
    w.member("cues", static_cast<std::int64_t>(parsed.cues.size()));
    write_notes(w, "skipped", skipped);
    w.member("language", project.target_language);
    w.member("can_undo", can_undo);
    w.member("can_redo", can_redo);
    w.end_object();
    return w.take();
}

// Works in three stages: check the body and collect its issues, then load and parse, then write.
// All awaits on the subtitles come before an import opens its write transaction, so none is held
// across a slow file read, extraction or parse.
awaitable<Response> import_subtitles_handler(Request& req, Session& session) {
    const std::int64_t project_id = req.path_int("project_id");
    BodyReader body(req);
    SubtitleSource source;
    auto path = body.str("path");
    auto text = body.str("text");
    auto format = body.str("format");
    auto stream = body.integer("stream", Rule{.ge = 0.0});
    auto as = body.str("as");
    auto merge = body.boolean("merge_sentences");
    const auto issue = [&body](const std::string& member, const std::string& msg, const http::Json& input) {
        body.add_issue({body.loc(member), msg, "value_error", input});
    };
    // The sum is 0 when no source is given and 2 or 3 when several are; only 1 passes. The issue
    // is placed on the body as a whole, since no single field is at fault.
    if (int(path.value.has_value()) + int(text.value.has_value()) + int(stream.value.has_value()) != 1)
        body.add_issue({http::Json::array({"body"}), "Give exactly one of path, text or stream", "value_error", {}});
    if (path) {
        // A relative path would be resolved against the server's working directory, which the
        // client can't know. The extension check is also what allows load_subtitles to dereference
        // its format lookup.
        const fs::path p(*path);
        if (!p.is_absolute())
            issue("path", "The path must be absolute", *path);
        else if (!subtitles::subtitle_format_for(p.extension().string()))
            issue("path", "The file must end in .srt, .vtt, .ass or .ssa", *path);
    }
    if (text && !format) body.add_issue({body.loc("format"), "Field required with text", "missing", {}});
    if (format) {
        source.format = subtitles::subtitle_format_for(*format);
        // The same lookup serves file extensions, so the spelling "ssa" and dotted forms such as
        // ".srt" are turned away here explicitly. An empty string must fail the lookup first.
        if (!source.format || *format == "ssa" || (*format)[0] == '.')
            issue("format", "Input should be 'srt', 'vtt' or 'ass'", *format);
        else if (!text)
            issue("format", "format goes with text; a file's format is its extension", *format);
    }
    // Without "as" this is false, so the cues replace the transcript by default.
    const bool as_translation = as && *as == "translation";
    if (as && *as != "original" && *as != "translation") issue("as", "Input should be 'original' or 'translation'", *as);
    // What follows relies on this call not returning while issues stand: exactly one source is
    // then set, and text comes with a format.
    body.finish();
    source.path = path.value;
    source.text = text.value;
    source.stream = stream.value;

    // Loaded before the source is touched, so an unknown project is answered with a 404 without
    // reading or extracting anything.
    const Project project = load_project_or_404(session, project_id);
    LoadedSubtitles loaded = co_await load_subtitles(source, project);
    subtitles::ParsedSubtitles parsed;
    try {
        // loaded is captured by reference and is used again after the await; it stays in this
        // coroutine's frame throughout. Only a SubtitleParseError is blamed on the request field.
        parsed = co_await offload([&loaded] { return subtitles::parse_subtitles(loaded.bytes, loaded.format); });
    } catch (const subtitles::SubtitleParseError& e) {
        refuse(source.member(), e.what());
    }
    // Without this check an import as the original would clear the project's segments and put
    // nothing in their place.
    if (parsed.cues.empty()) refuse(source.member(), "The subtitles hold no cue with text");

    if (as_translation) co_return Response::json_text(import_as_translation(session, project_id, parsed, loaded));
    // Merging is on unless the request turns it off: an absent value and true both give true, and
    // only an explicit false keeps one segment per cue.
    Response res = Response::json_text(import_as_original(session, project_id, parsed, !merge || *merge, loaded));
    // A multi-speaker project's new transcript ends with the speaker pass, as a recognition does.
    if (load_project_or_404(session, project_id).multi_speaker) {
        WriteTransaction tx(session);
        // The import has already been committed in its own transaction, so the new transcript
        // stays even if queueing the job fails. The job's background work is handed to this
        // response.
        res.background = std::move(queue_job(tx, project_id, "SPEAKERS").background);
    }
    co_return res;
}

awaitable<Response> transcript_origin_handler(Request& req, Session& session) {
    const std::int64_t project_id = req.path_int("project_id");
    // Called only for its 404; the project itself isn't used. It separates an unknown project from
    // a known one with no recorded origin, which gets an answer with every field null.
    load_project_or_404(session, project_id);
    const auto origin = get_transcript_origin(session, project_id);
    JsonWriter w;
    w.begin_object();
    w.member("source", origin ? std::optional<std::string>(origin->source) : std::nullopt);
    w.member("detail", origin ? std::optional<std::string>(origin->detail) : std::nullopt);
    w.member("format", origin ? origin->format : std::nullopt);
    w.member("cues", origin ? std::optional<std::int64_t>(origin->cues) : std::nullopt);
    w.member("created_at", origin ? std::optional<std::string>(api_datetime(origin->created_at)) : std::nullopt);
    w.end_object();
    co_return Response::json_text(w.take());
}

}  // namespace

void register_subtitle_routes(http::Router& router) {
    namespace s = http::schema;
    // Mirrors the keys that subtitle_streams_handler writes; a change to one needs the same change
    // in the other.
    http::Json stream{{"type", "object"},
                      {"properties",
                       {{"index", s::integer()},
                        {"codec", s::string()},
                        {"language", s::nullable(s::string())},
                        {"language_code", s::nullable(s::string())},
                        {"title", s::nullable(s::string())},
                        {"text", s::boolean()}}},
                      {"required", {"index", "codec", "language", "language_code", "title", "text"}}};
    router.add_schema("SubtitleStream", std::move(stream));
    router.add("GET", std::string(API_PREFIX) + "/projects/{project_id:int}/subtitle-streams",
               with_db(subtitle_streams_handler), "projects",
               {.summary = "The video's subtitle streams; index counts subtitle streams only, text is false for "
                           "subtitles made of images",
                .answer = s::array(s::ref("SubtitleStream")),
                .errors = {400, 503}});

    http::Json note{{"type", "object"},
                    {"properties", {{"line", s::integer()}, {"reason", s::string()}, {"text", s::string()}}},
                    {"required", {"line", "reason", "text"}}};
    router.add_schema("SubtitleNote", std::move(note));
    // One schema covers both kinds of import, so only the three shared keys are required.
    // "adjusted" comes with an original import; "language", "can_undo" and "can_redo" come with a
    // translation.
    http::Json imported{
        {"type", "object"},
        {"properties",
         {{"segments", s::integer()},
          {"cues", s::integer()},
          {"skipped", s::array(s::ref("SubtitleNote"))},
          {"adjusted", s::array(s::ref("SubtitleNote"))},
          {"language", s::string()},
          {"can_undo", s::boolean()},
          {"can_redo", s::boolean()}}},
        {"required", {"segments", "cues", "skipped"}}};
    router.add_schema("SubtitleImport", std::move(imported));
    // Describes each field alone. The rules between fields, such as one source only and format
    // going with text, are enforced in import_subtitles_handler, and the lower bound of stream is
    // stated in both places.
    std::vector<http::FieldDoc> fields{
        {"path", s::string(), {}, "An absolute path to a .srt, .vtt, .ass or .ssa file"},
        {"text", s::string(), {}, "The subtitles themselves, with format"},
        {"format", s::string(), {}, "srt, vtt or ass: the format of text"},
        {"stream", s::integer(), Rule{.ge = 0.0}, "A subtitle stream of the video, as listed by subtitle-streams"},
        {"as", s::string(), {}, "original (the default): the cues replace the segments; translation: they become "
                                "the translations of the segments they overlap"},
        {"merge_sentences", s::boolean(), {}, "Join cues into sentences (default true; original only)"}};
    router.add("POST", std::string(API_PREFIX) + "/projects/{project_id:int}/subtitles",
               with_db(import_subtitles_handler), "projects",
               {.summary = "Import subtitles as the project's transcript or as its translation",
                .body = std::move(fields),
                .answer = s::ref("SubtitleImport"),
                .errors = {400, 409, 503}});

    // Every key is required yet nullable, matching the handler, which writes all five even when no
    // origin is recorded.
    http::Json origin{{"type", "object"},
                      {"properties",
                       {{"source", s::nullable(s::string())},
                        {"detail", s::nullable(s::string())},
                        {"format", s::nullable(s::string())},
                        {"cues", s::nullable(s::integer())},
                        {"created_at", s::nullable(s::string())}}},
                      {"required", {"source", "detail", "format", "cues", "created_at"}}};
    router.add_schema("TranscriptOrigin", std::move(origin));
    router.add("GET", std::string(API_PREFIX) + "/projects/{project_id:int}/transcript-origin",
               with_db(transcript_origin_handler), "projects",
               {.summary = "Where the project's segments came from: recognition or imported subtitles (null: none)",
                .answer = s::ref("TranscriptOrigin"),
                .errors = {503}});
}

}  // namespace sonvero
