#pragma once
// Until a stage is built, its jobs fail with this error.

#include <stdexcept>
#include <string>

#include "storage/records.hpp"

namespace sonvero {

[[noreturn]] inline void throw_stage_unavailable(const Job& job) {
    throw std::runtime_error("Stage " + job.job_type + " is not available in this build");
}

}  // namespace sonvero
