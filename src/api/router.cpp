#include "api/router.hpp"

#include "api/jobs.hpp"

namespace sonvero {

void register_api_routes(http::Router& router) {
    // Resource routers (projects, segments, jobs, voice roles) register here.
    register_job_routes(router);
}

}  // namespace sonvero
