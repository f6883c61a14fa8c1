#include "jobs_fixture.hpp"

#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sonvero::test {

boost::asio::awaitable<void> gated_stage(std::shared_ptr<StageScript> script, JobManager& manager, Job& job,
                                         Session& db) {
    ++script->runs;
    script->record("start " + std::to_string(job.id));
    manager.log(job, "Stand-in stage at work");
    job.progress = 0.25;
    {
        // Committed before the wait, so that another session, such as the one job() opens, can
        // read 0.25 while the stage is held.
        WriteTransaction tx(db);
        JobManager::commit_job(job, tx);
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        if (JobManager::check_cancellation(job, db)) break;
        if (script->release) break;
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    script->record("end " + std::to_string(job.id));
}

boost::asio::awaitable<void> quick_stage(std::shared_ptr<StageScript> script, JobManager& manager, Job& job,
                                         Session& db) {
    ++script->runs;
    script->record("start " + std::to_string(job.id));
    JobParams first = JobManager::get_job_params(job.id);
    JobParams second = JobManager::get_job_params(job.id);
    {
        std::lock_guard lock(script->mutex);
        script->params_seen.clear();
        script->params_seen.push_back(first);
        script->params_seen.push_back(second);
    }
    manager.log(job, "Stand-in stage done");
    script->record("end " + std::to_string(job.id));
    co_return;
}

// The prefix is 11 characters long, so "[12:00:00] Job cancelled" gives "Job cancelled". A shorter
// line is kept whole, because substr(11) would throw on it.
std::vector<std::string> log_messages(const std::string& logs) {
    std::vector<std::string> out;
    std::istringstream in(logs);
    std::string line;
    while (std::getline(in, line)) out.push_back(line.size() >= 11 ? line.substr(11) : line);
    return out;
}

}  // namespace sonvero::test
