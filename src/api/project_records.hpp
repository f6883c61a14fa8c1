#pragma once
// Response records shared by the project, segment and editing endpoints, written straight
// into JSON text: a project read carries thousands of segments.

#include <string>
#include <utility>
#include <vector>

#include "api/answer_cache.hpp"
#include "storage/records.hpp"
#include "util/json_writer.hpp"

namespace sonvero {

// ProjectResponse: members in the order the front end reads them.
void write_project_response(JsonWriter& w, const Project& p);
// SegmentInProject: the compact segment form of every editing answer.
void write_segment_in_project(JsonWriter& w, const Segment& s);
void write_segment_list(JsonWriter& w, const std::vector<Segment>& segments);

std::string project_response_text(const Project& p);
// How the ProjectWithSegments answer is cached (api/answer_cache.hpp).
const AnswerShape& project_detail_shape();
// ProjectWithSegments: the project plus "segments" in ascending start time.
std::string project_with_segments_text(const Project& p, const std::vector<Segment>& segments);

// {"segments": [...], "can_undo": ..., "can_redo": ...}: the answer of every history-recorded
// edit that returns segments (split, time marks, reset, undo, redo).
std::string segments_with_history_text(const std::vector<Segment>& segments, std::pair<bool, bool> undo_redo);

// The ids of the project's jobs that are pending or running.
std::vector<std::int64_t> unfinished_jobs(Session& session, std::int64_t project_id);

// Loaders answering 404 with the API's texts.
Project load_project_or_404(Session& session, std::int64_t id);
Segment load_segment_or_404(Session& session, std::int64_t id);

}  // namespace sonvero
