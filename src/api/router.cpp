#include "api/router.hpp"

#include "api/voice_roles.hpp"

namespace sonvero {

void register_api_routes(http::Router& router) {
    // Resource routers (projects, segments, jobs, voice roles) register here.
    register_voice_role_routes(router);
}

}  // namespace sonvero
