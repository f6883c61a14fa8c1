#pragma once
// The jobs router under /api/v1/jobs.

#include "http/router.hpp"

namespace sonvero {

void register_job_routes(http::Router& router);

}  // namespace sonvero
