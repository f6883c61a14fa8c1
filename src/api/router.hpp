#pragma once
// The aggregating API router: every endpoint under /api/v1.

#include "http/router.hpp"

namespace sonvero {

inline constexpr const char* API_PREFIX = "/api/v1";

void register_api_routes(http::Router& router);

}  // namespace sonvero
