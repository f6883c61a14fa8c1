#include "api/router.hpp"

#include "api/jobs.hpp"
#include "api/routes.hpp"

namespace sonvero {

void register_api_routes(http::Router& router) {
    register_project_routes(router);
    register_undo_redo_routes(router);
    register_segment_routes(router);
    register_job_routes(router);
}

}  // namespace sonvero
