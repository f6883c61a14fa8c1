#pragma once
// The members that a segment's stored snapshot and its entry in a project listing share, in
// their order: start_time, end_time, original_text, translated_text, audio_path, status,
// voice_role, raw_segment_ids.

#include "storage/records.hpp"
#include "util/json_writer.hpp"

namespace sonvero {

void write_segment_fields(JsonWriter& w, const Segment& s);

}  // namespace sonvero
