#pragma once
// The application in-process with helpers for projects, jobs and stand-in stages.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "jobs/job_manager.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"
#include "support/process.hpp"
#include "support/test_app.hpp"

namespace sonvero::test {

using namespace std::chrono_literals;

// What a stand-in stage saw and does, shared between the test thread and the loop.
struct StageScript {
    std::atomic<bool> release{false};          // a gated stage returns once this is set
    std::atomic<int> runs{0};
    std::mutex mutex;
    std::vector<std::string> events;            // "start 3", "end 3", in loop order
    std::vector<JobParams> params_seen;         // first and second get_job_params

    void record(const std::string& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
};

// Logs, commits progress 0.25, then waits until released (returns normally) or cancelled
// (returns after check_cancellation).
boost::asio::awaitable<void> gated_stage(std::shared_ptr<StageScript> script, JobManager& manager, Job& job,
                                         Session& db);
// Takes the job's parameters twice, logs one line and returns.
boost::asio::awaitable<void> quick_stage(std::shared_ptr<StageScript> script, JobManager& manager, Job& job,
                                         Session& db);

inline JobManager::StageFn gated(std::shared_ptr<StageScript> script) {
    return [script](JobManager& m, Job& j, Session& db) { return gated_stage(script, m, j, db); };
}
inline JobManager::StageFn quick(std::shared_ptr<StageScript> script) {
    return [script](JobManager& m, Job& j, Session& db) { return quick_stage(script, m, j, db); };
}

class JobsTest : public ::testing::Test {
protected:
    explicit JobsTest(TestAppOptions options = {}) : app(std::move(options)) {}

    std::int64_t add_project(const std::string& target_language = "en", const std::string& video = "/videos/demo clip.mp4") {
        return app.on_loop([&] {
            Session s = get_db();
            WriteTransaction tx(s);
            Project p;
            p.video_path = video;
            p.target_language = target_language;
            insert_project(tx, p);
            tx.commit();
            return p.id;
        });
    }

    Job job(std::int64_t id) {
        return app.on_loop([id] {
            Session s = get_db();
            auto j = get_job(s, id);
            if (!j) throw std::runtime_error("no job " + std::to_string(id));
            return *j;
        });
    }

    bool wait_status(std::int64_t id, const std::string& status) {
        return wait_until([&] { return job(id).status == status; }, 20s);
    }

    void set_stage(const std::string& type, JobManager::StageFn fn) {
        app.on_loop([&] {
            JobManager::set_stage_override(type, fn);
            return 0;
        });
    }

    // POSTs a creation and returns the new job's id (fails the test on another status).
    std::int64_t create(const std::string& path, const std::string& body) {
        auto r = app.post("/api/v1/jobs/" + path, body);
        EXPECT_EQ(r.status, 201) << r.body;
        return r.status == 201 ? r.json()["id"].get<std::int64_t>() : 0;
    }

    TestApp app;
};

// The log's lines without their "[HH:MM:SS] " prefixes.
std::vector<std::string> log_messages(const std::string& logs);

}  // namespace sonvero::test
