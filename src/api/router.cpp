/*
 * Puts the API's endpoints on one router by calling the registration function of each resource in
 * turn; those for jobs and voice roles are declared outside routes.hpp, the others in it.
 */
#include "api/router.hpp"

#include "api/jobs.hpp"
#include "api/routes.hpp"
#include "api/schemas.hpp"
#include "api/voice_roles.hpp"

namespace sonvero {

void register_api_routes(http::Router& router) {
    register_project_routes(router);
    register_undo_redo_routes(router);
    register_speaker_routes(router);
    register_segment_routes(router);
    register_split_merge_routes(router);
    register_timeline_routes(router);
    register_timing_routes(router);
    register_job_routes(router);
    register_voice_role_routes(router);
    register_capabilities_routes(router);
    register_subtitle_routes(router);
}

}  // namespace sonvero
