#pragma once
// The jobs router under /api/v1/jobs.

#include <cstdint>
#include <string>

#include "http/router.hpp"

namespace sonvero {

class WriteTransaction;

// Stores a job of the type for the project in the caller's transaction, commits it and
// answers the job as its creation route does, with its run as the answer's background task.
http::Response queue_job(WriteTransaction& tx, std::int64_t project_id, const std::string& job_type);

void register_job_routes(http::Router& router);

}  // namespace sonvero
