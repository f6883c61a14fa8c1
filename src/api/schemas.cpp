// Member order follows the writers (project_records.cpp, segments.cpp, jobs.cpp).
#include "api/schemas.hpp"

#include <utility>
#include <vector>

namespace sonvero {

namespace {

namespace s = http::schema;
using http::Json;

// Every listed member is always present in the answer.
Json record(std::vector<std::pair<const char*, Json>> members) {
    // A member that can be null is still required: null is allowed by wrapping its schema in
    // s::nullable, not by leaving the name out. Names must be unique, since a second entry would
    // replace the first schema in props and put the name into required twice.
    Json props = Json::object();
    Json required = Json::array();
    for (auto& [name, schema] : members) {
        props[name] = std::move(schema);
        required.push_back(name);
    }
    return Json{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
}

// Described in words instead of with the standard "date-time" format, because that format demands
// a UTC offset and these local times carry none.
Json datetime() {
    Json d = s::string();
    d["description"] = "Local time, YYYY-MM-DDTHH:MM:SS";
    return d;
}

// Describes what write_project_members writes, including project_dir_name, which is computed by a
// method of the project. The gains are plain integers here; their range of -2 to 2 is stated and
// checked on the update request.
Json project_members() {
    return record({{"video_path", s::string()},
                   {"project_path", s::nullable(s::string())},
                   {"source_language", s::string()},
                   {"target_language", s::string()},
                   {"id", s::integer()},
                   {"project_dir_name", s::string()},
                   {"status", s::string()},
                   {"multi_speaker", s::boolean()},
                   {"edit_history_position", s::nullable(s::integer())},
                   {"preserve_bg_music", s::boolean()},
                   {"bg_separation_status", s::nullable(s::string())},
                   {"vocal_gain", s::integer()},
                   {"bg_gain", s::integer()},
                   {"created_at", datetime()},
                   {"updated_at", datetime()}});
}

// The compact form written by write_segment_in_project: id first, speaker last, and the fields
// from write_segment_fields between them. It lacks the project_id, processing_status, created_at
// and updated_at of the full form below.
Json segment_in_project() {
    return record({{"id", s::integer()},
                   {"start_time", s::number()},
                   {"end_time", s::number()},
                   {"original_text", s::string()},
                   {"translated_text", s::string()},
                   {"audio_path", s::nullable(s::string())},
                   {"status", s::string()},
                   {"voice_role", s::nullable(s::string())},
                   {"raw_segment_ids", s::nullable(s::array(s::integer()))},
                   {"speaker", s::nullable(s::string())}});
}

// The full form also has another order: id follows voice_role here but comes first in the compact
// form, so neither list is just the other with members added at the end.
Json segment() {
    return record({{"start_time", s::number()},
                   {"end_time", s::number()},
                   {"original_text", s::string()},
                   {"translated_text", s::string()},
                   {"voice_role", s::nullable(s::string())},
                   {"id", s::integer()},
                   {"project_id", s::integer()},
                   {"audio_path", s::nullable(s::string())},
                   {"status", s::string()},
                   {"raw_segment_ids", s::nullable(s::array(s::integer()))},
                   {"processing_status", s::nullable(s::string())},
                   {"created_at", datetime()},
                   {"updated_at", datetime()},
                   {"speaker", s::nullable(s::string())}});
}

// Kept as a record of its own so that the answers of different edits can join it through all_of
// and carry the same two flags.
Json history_flags() { return record({{"can_undo", s::boolean()}, {"can_redo", s::boolean()}}); }

// An answer must satisfy both parts at once, with the members of both side by side in one object.
// This works because record() leaves additional properties allowed; a part that forbade them would
// reject the members of the other.
Json all_of(Json a, Json b) { return Json{{"allOf", Json::array({std::move(a), std::move(b)})}}; }

Json job() {
    Json type = s::string();
    // A closed list: a job type that is missing here makes a real answer break its own schema, so
    // a new type has to be added.
    type["enum"] = Json::array({"ASR", "TRANSLATE", "TTS", "RENDER", "BG_SEPARATION", "SPEAKERS"});
    Json status = s::string();
    // unfinished_jobs in project_records.cpp counts the first two as unfinished; a job in one of
    // the other three states is not stopped when its project is deleted.
    status["enum"] = Json::array({"pending", "running", "done", "failed", "cancelled"});
    Json progress = s::number();
    // A fraction, not a percentage: a job that is a quarter done reports 0.25.
    progress["minimum"] = 0;
    progress["maximum"] = 1;
    Json logs = s::string();
    logs["description"] = "One \"[HH:MM:SS] message\" line per event";
    // The keys are named in the description and not as properties, so an object with other keys
    // fits as well.
    Json outputs = s::nullable(s::object());
    outputs["description"] = "Files the job made; a render gives video, srt and original_srt";
    return record({{"id", s::integer()},
                   {"project_id", s::integer()},
                   {"job_type", std::move(type)},
                   {"status", std::move(status)},
                   {"progress", std::move(progress)},
                   {"segment_id", s::nullable(s::integer())},
                   {"logs", std::move(logs)},
                   {"output_paths", std::move(outputs)},
                   {"error_message", s::nullable(s::string())},
                   {"created_at", datetime()},
                   {"updated_at", datetime()}});
}

// Lists are empty where any_language / any_direction is true; "overridden" is a provider a
// test's factory supplies.
Json capabilities_record() {
    // Copied into several records below, so it must not be moved from.
    const Json texts = s::array(s::string());
    // A client has to read any_language before languages, because an empty list does not by itself
    // mean that nothing is supported.
    Json recognition = record({{"provider", s::string()},
                               {"engine", s::string()},
                               {"model", s::nullable(s::string())},
                               {"any_language", s::boolean()},
                               {"languages", texts},
                               {"problem", s::nullable(s::string())}});
    // A direction is one way: source "en" with target "de" says nothing about "de" to "en", so
    // both need an entry where both work.
    Json translation = record({{"provider", s::string()},
                               {"engine", s::string()},
                               {"any_direction", s::boolean()},
                               {"directions", s::array(record({{"source", s::string()}, {"target", s::string()}}))}});
    // Here null in place of the list marks the unlimited case, where the records above use a
    // separate flag.
    Json voice = record({{"name", s::string()}, {"languages", s::nullable(texts)}});
    voice["description"] = "languages null: the voice speaks any language";
    // The role names are free keys, which record() cannot express since it names and requires each
    // member. additionalProperties gives the type of the values: {"a": "b"} fits, {"a": 3} does
    // not.
    Json engine = record({{"engine", s::string()},
                          {"languages", texts},
                          {"roles", Json{{"type", "object"}, {"additionalProperties", s::string()}}}});
    engine["description"] = "An offline engine, the languages it speaks and the voice each role gets";
    Json speech = record({{"provider", s::string()},
                          {"any_language", s::boolean()},
                          {"languages", texts},
                          {"voices", s::array(std::move(voice))},
                          {"engines", s::array(std::move(engine))},
                          {"languages_without_voice", texts}});
    Json separation = record({{"provider", s::string()},
                              {"model", s::nullable(s::string())},
                              {"available_models", texts},
                              {"problem", s::nullable(s::string())},
                              {"condition", s::string()}});
    // This record and the next are nullable as a whole: the key stays in the answer and holds
    // either null or an object with all its members.
    Json merger = s::nullable(record({{"provider", s::string()}, {"model", s::nullable(s::string())}}));
    Json check = s::nullable(record({{"source_language", s::string()},
                                     {"target_language", s::string()},
                                     {"separation", s::boolean()},
                                     {"subtitles", s::boolean()},
                                     {"problems", texts}}));
    return record({{"recognition", std::move(recognition)},
                   {"translation", std::move(translation)},
                   {"speech", std::move(speech)},
                   {"separation", std::move(separation)},
                   {"segment_merger", std::move(merger)},
                   {"check", std::move(check)}});
}

}  // namespace

// This only describes the rule to readers of the API document; projects.cpp checks requests with
// is_valid_language_code, so the two have to change together.
Json language_code_schema() {
    Json code = s::string();
    code["minLength"] = 1;
    code["maxLength"] = 35;
    // The anchors are needed because a schema pattern may match anywhere in the text: without them
    // "en us" would pass on its "en". The limit of 35 stands here and in maxLength.
    code["pattern"] = "^[A-Za-z0-9_-]{1,35}$";
    return code;
}

// Routes refer to these schemas by name, as projects.cpp does with s::ref("ProjectDetail"), so
// renaming one means changing its references too.
void register_api_schemas(http::Router& router) {
    router.add_schema("Project", project_members());
    router.add_schema("SegmentInProject", segment_in_project());
    // "segments" joins the project's own members at the top level, the way
    // project_with_segments_text writes it, and is not a wrapper around the project.
    router.add_schema("ProjectDetail",
                      all_of(s::ref("Project"), record({{"segments", s::array(s::ref("SegmentInProject"))}})));
    router.add_schema("Segment", segment());
    router.add_schema("HistoryFlags", history_flags());
    // The flags sit beside the members of the full segment, while "Merged" below nests a compact
    // segment under "segment".
    router.add_schema("SegmentEdited", all_of(s::ref("Segment"), s::ref("HistoryFlags")));
    router.add_schema("SegmentsWithHistory",
                      all_of(record({{"segments", s::array(s::ref("SegmentInProject"))}}), s::ref("HistoryFlags")));
    // The segments are in the full form here, unlike "SegmentsWithHistory", which lists compact
    // ones.
    router.add_schema("BatchUpdated", all_of(record({{"segments", s::array(s::ref("Segment"))},
                                                     {"updated_count", s::integer()}}),
                                             s::ref("HistoryFlags")));
    router.add_schema("Merged", all_of(record({{"segment", s::ref("SegmentInProject")}}), s::ref("HistoryFlags")));
    router.add_schema("RawSegment", record({{"segment_index", s::integer()},
                                            {"start_time", s::number()},
                                            {"end_time", s::number()},
                                            {"text", s::string()},
                                            {"id", s::integer()},
                                            {"project_id", s::integer()},
                                            {"created_at", datetime()}}));
    router.add_schema("RawSegments", record({{"raw_segments", s::array(s::ref("RawSegment"))}}));
    router.add_schema("Job", job());
    // "segments" is an integer in this record, though the same name holds an array of segment
    // objects in other answers.
    router.add_schema("Speaker", record({{"label", s::string()},
                                         {"name", s::string()},
                                         {"gender", s::nullable(s::string())},
                                         {"voice_role", s::nullable(s::string())},
                                         {"segments", s::integer()},
                                         {"seconds", s::number()}}));
    router.add_schema("VoiceRole", record({{"name", s::string()},
                                           {"display_name", s::string()},
                                           {"gender", s::string()},
                                           {"age", s::string()},
                                           {"openai_voice", s::string()}}));
    // Both lists are required, so a gender without roles shows as an empty array and not as a
    // missing key.
    router.add_schema("VoiceRoles", record({{"male", s::array(s::ref("VoiceRole"))},
                                            {"female", s::array(s::ref("VoiceRole"))}}));
    router.add_schema("Capabilities", capabilities_record());
    router.add_schema("Health",
                      record({{"status", s::string()}, {"mode", s::string()}, {"version", s::string()}}));
}

}  // namespace sonvero
