// Translation stage.
#include "jobs/job_manager.hpp"
#include "jobs/stages/unavailable.hpp"

namespace sonvero {

boost::asio::awaitable<void> JobManager::process_translate(Job& job, Session&) {
    throw_stage_unavailable(job);
    co_return;
}

}  // namespace sonvero
