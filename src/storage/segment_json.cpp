/*
 * Adds one segment's members to a JSON object that the caller opens and closes, so the caller can
 * put further members around them.
 */
#include "storage/segment_json.hpp"

namespace sonvero {

void write_segment_fields(JsonWriter& w, const Segment& s) {
    w.member("start_time", s.start_time);
    w.member("end_time", s.end_time);
    w.member("original_text", s.original_text);
    w.member("translated_text", s.translated_text);
    w.member("audio_path", s.audio_path);
    w.member("status", s.status);
    w.member("voice_role", s.voice_role);
    w.member("raw_segment_ids", s.raw_segment_ids);
}

}  // namespace sonvero
