/*
 * Declares registration functions for groups of endpoints, each taking the router its routes go
 * to; declaring a new one here has no effect until register_api_routes in router.cpp calls it too.
 */
#pragma once
// Registration functions of the resource routers, called by register_api_routes().

#include "api/router.hpp"

namespace sonvero {

void register_project_routes(http::Router& router);
void register_undo_redo_routes(http::Router& router);
void register_segment_routes(http::Router& router);
void register_split_merge_routes(http::Router& router);
void register_timeline_routes(http::Router& router);
void register_timing_routes(http::Router& router);
void register_capabilities_routes(http::Router& router);
void register_subtitle_routes(http::Router& router);
void register_speaker_routes(http::Router& router);

}  // namespace sonvero
