#pragma once
// GET /api/v1/voice-roles: the voice roles by gender, display names in the asked language.

#include "http/router.hpp"

namespace sonvero {

void register_voice_role_routes(http::Router& router);

}  // namespace sonvero
