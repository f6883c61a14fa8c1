#include "api/router.hpp"

namespace sonvero {

void register_api_routes(http::Router& router) {
    // Resource routers (projects, segments, jobs, voice roles) register here.
    (void)router;
}

}  // namespace sonvero
