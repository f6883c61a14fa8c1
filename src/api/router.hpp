#pragma once
// The aggregating API router: every endpoint under /api/v1.

#include "http/router.hpp"

namespace sonvero {

inline constexpr const char* API_PREFIX = "/api/v1";

// The routes only; the answer schemas their docs refer to are added by register_api_schemas
// (api/schemas.hpp), which only the API document needs.
void register_api_routes(http::Router& router);

}  // namespace sonvero
