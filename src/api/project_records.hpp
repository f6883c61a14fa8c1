#pragma once
// Response records shared by the project, segment and editing endpoints.

#include <nlohmann/json.hpp>

#include "storage/records.hpp"

namespace sonvero {

// ProjectResponse: members in the order the front end reads them.
nlohmann::ordered_json project_response(const Project& p);
// SegmentInProject: the compact segment form of every editing answer.
nlohmann::ordered_json segment_in_project(const Segment& s);
// ProjectWithSegments: project_response plus "segments" in ascending start time.
nlohmann::ordered_json project_with_segments(const Project& p, const std::vector<Segment>& segments);

// A language code usable as a directory name: one path component, not "." or "..".
bool is_single_path_component(const std::string& code);

}  // namespace sonvero
