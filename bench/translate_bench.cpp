// The translation stage over 1,000 segments with the mock translator at zero delay, so what
// is measured is the stage's own cost: first the executor alone (per item), then whole
// TRANSLATE jobs through the job runner with their database writes (per segment).
// Usage: bench_translate [segments] [runs]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "host/service_context.hpp"
#include "config/settings.hpp"
#include "jobs/adaptive_executor.hpp"
#include "jobs/job_manager.hpp"
#include "providers/mock/mock_translation.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Drives one coroutine to its end on the calling thread. Once an io_context runs out of work it is
// stopped, and run() would then return at once, so restart() must come before each further use.
// get() hands over the result or rethrows what the coroutine threw.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return future.get();
}

// The text is taken by value so that it lives in the coroutine's own frame across suspensions. The
// mock is only referenced and must outlive the call; it lives in executor_run's frame, which waits
// for all items.
asio::awaitable<std::string> translate_one(sonvero::MockTranslationService& mock, std::string text) {
    std::optional<int> budget = 40;
    auto out = co_await mock.translate(std::move(text), "en", "zh", budget);
    co_return out;
}

asio::awaitable<std::size_t> executor_run(int segments, int concurrency) {
    sonvero::MockTranslationService mock;
    sonvero::AdaptiveConcurrencyExecutor executor(concurrency);
    std::vector<std::string> items;
    // The same sentences as prepare_job stores, so the executor alone and the whole job work on
    // equal input.
    for (int i = 0; i < segments; ++i) items.push_back("Sentence number " + std::to_string(i) + " of the talk.");
    // The lambda is not a coroutine itself; it only calls one and passes the reference on. The
    // running coroutine therefore does not depend on the lambda's captures staying alive.
    std::function<asio::awaitable<std::string>(std::string)> task = [&mock](std::string t) {
        return translate_one(mock, std::move(t));
    };
    sonvero::AdaptiveConcurrencyExecutor::RateLimitTest limited = sonvero::is_rate_limit_error;
    sonvero::AdaptiveConcurrencyExecutor::CancelCheck never;
    // Completes without suspending, so progress reporting adds next to nothing to the measured
    // time.
    sonvero::AdaptiveConcurrencyExecutor::ProgressCallback progress = [](int, int) -> asio::awaitable<void> { co_return; };
    auto results = co_await executor.execute_all(std::move(items), std::move(task), std::move(limited),
                                                 std::move(never), std::move(progress));
    co_return results.size();
}

// Creates a new project for every run, so each job starts from segments without translations
// instead of those finished by the run before. Project, segments and job are committed together
// before the id is returned, because the job runner looks the job up by that id.
std::int64_t prepare_job(int segments) {
    sonvero::Session s = sonvero::get_db();
    sonvero::WriteTransaction tx(s);
    sonvero::Project p;
    p.video_path = "/videos/talk.mp4";
    p.source_language = "en";
    p.target_language = "zh";
    sonvero::insert_project(tx, p);
    std::vector<sonvero::Segment> segs;
    for (int i = 0; i < segments; ++i) {
        sonvero::Segment seg;
        seg.project_id = p.id;
        seg.start_time = i * 2.0;
        // Segments start every 2 s and leave a gap of 0.25 s: segment 3 runs from 6.0 to 7.75.
        seg.end_time = i * 2.0 + 1.75;
        seg.original_text = "Sentence number " + std::to_string(i) + " of the talk.";
        seg.status = "transcribed";
        segs.push_back(seg);
    }
    sonvero::insert_segments(tx, segs);
    sonvero::Job job;
    job.project_id = p.id;
    job.job_type = "TRANSLATE";
    sonvero::insert_job(tx, job);
    tx.commit();
    return job.id;
}

// Processes the job directly and returns when process_job has finished. The manager lives in this
// frame until then, and its construction is part of the measured time.
asio::awaitable<void> stage_run(std::int64_t job_id) {
    sonvero::JobManager manager;
    co_await manager.process_job(job_id);
}

// Takes the times by value because it sorts them. Milliseconds times 1000 divided by the segments
// gives the cost of one item: a median of 12 ms over 1000 segments prints 12.00 us. Both the list
// and the segment count must not be zero.
void report(const char* what, std::vector<double> ms, int segments) {
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    std::printf("%-34s median %8.2f ms  (min %8.2f, max %8.2f)  = %6.2f us per item\n", what, median, ms.front(),
                ms.back(), median * 1000.0 / segments);
}

}  // namespace

int main(int argc, char** argv) {
    const int segments = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 10;
    const fs::path dir = fs::temp_directory_path() / ("sonvero-bench-translate-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "config.yaml") << "mode: production\ndatabase:\n  path: " << (dir / "sonvero.db").string()
                                       << "\nprojects:\n  base_path: " << (dir / "projects").string()
                                       << "\nmock:\n  delay_seconds: 0\n";
    ::setenv("SONVERO_CONFIG_PATH", (dir / "config.yaml").c_str(), 1);
    // The configuration path is set in the environment before this, so that the context and the
    // database never start from other settings.
    sonvero::ServiceContext context;
    sonvero::init_db();

    // The hint of 1 fits the use here: a single thread calls run(), so the coroutines take turns
    // and do not run in parallel.
    asio::io_context io(1);
    std::printf("translation of %d segments, mock translator at zero delay, %d runs\n", segments, runs);
    // The value 5 matches the concurrency named for the whole job below, so the difference between
    // those two lines shows what the job adds around the executor.
    for (int concurrency : {5, 50}) {
        std::vector<double> ms;
        for (int r = 0; r < runs; ++r) {
            const auto t0 = Clock::now();
            run(io, executor_run(segments, concurrency));
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        const std::string label = "executor alone, concurrency " + std::to_string(concurrency);
        report(label.c_str(), ms, segments);
    }
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
        // Done before the clock starts, so filling the database is not counted.
        const auto job_id = prepare_job(segments);
        const auto t0 = Clock::now();
        run(io, stage_run(job_id));
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        sonvero::Session s = sonvero::get_db();
        // stage_run carries no result, so the stored status is what shows whether the job
        // succeeded. Without this check the short time of a failed job would enter the median.
        if (sonvero::get_job(s, job_id)->status != "done") {
            std::fprintf(stderr, "job %lld did not finish: %s\n", static_cast<long long>(job_id),
                         sonvero::get_job(s, job_id)->logs.c_str());
            return 1;
        }
    }
    report("whole TRANSLATE job, concurrency 5", ms, segments);
    // The database is closed before its files are deleted.
    sonvero::close_db();
    fs::remove_all(dir);
    return 0;
}
