/*
 * Joins timed text fragments into sentences by asking an OpenAI chat model, and keeps the
 * fragments unmerged when a request fails. A list that fits one batch goes straight to
 * merge_batch(); a longer one is cut into ranges that may overlap, run_batch() tasks work on them
 * concurrently, and combine_batch_results() joins the records by position. The tasks share one
 * BatchRun, whose plain counters have no lock, so they must all run on the same single-threaded
 * loop. Fragments are numbered from 1 within a batch, and the batch's start turns those numbers
 * back into positions in the whole list.
 */
#include "providers/openai/segment_merger.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "providers/openai/merge_reply.hpp"
#include "providers/openai/text.hpp"
#include "util/loop_gate.hpp"
#include "util/log.hpp"

namespace sonvero {

namespace asio = boost::asio;

namespace {

const std::string LOGGER_NAME = "sonvero.segment_merger";

std::shared_ptr<spdlog::logger> segment_merger_log() { return get_logger(LOGGER_NAME); }

std::string prompt_language_name(const std::string& code) {
    if (code == "zh") return "Chinese";
    if (code == "en") return "English";
    // Other codes go into the prompt as they are: "fr" gives "The text is in fr."
    return code;
}

// Built outside the coroutine: braced lists in a coroutine frame miscompile with GCC 12.
nlohmann::ordered_json merge_request(const std::string& model, const std::string& prompt) {
    nlohmann::ordered_json message;
    message["role"] = "user";
    message["content"] = prompt;
    nlohmann::ordered_json body;
    body["model"] = model;
    body["messages"] = nlohmann::ordered_json::array();
    body["messages"].push_back(std::move(message));
    body["temperature"] = 0.1;
    // Limits the length of the reply. Fragments whose lines are missing from a reply cut short
    // come back unmerged through records_from_reply().
    body["max_tokens"] = 4000;
    return body;
}

// An exception_ptr cannot be inspected directly, so it is rethrown and caught here. The message is
// copied into the result before the exception goes away.
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// A counting semaphore for tasks of one single-threaded loop; waiters are served in order.
class LoopSemaphore {
public:
    explicit LoopSemaphore(std::size_t count) : available_(count) {}

    asio::awaitable<void> acquire() {
        // Checking the queue as well as the count keeps a newcomer from overtaking tasks that
        // already wait.
        if (available_ > 0 && waiters_.empty()) {
            --available_;
            co_return;
        }
        LoopGate turn;
        // The gate lives in this coroutine's frame and the queue holds only its address, so the
        // entry must be gone before the frame is.
        waiters_.push_back(&turn);
        try {
            co_await turn.wait();
        } catch (...) {
            // Cancelled before release() chose it: it must not be chosen later.
            std::erase(waiters_, &turn);
            throw;
        }
        // release() handed its unit straight to this waiter.
    }

    void release() {
        if (waiters_.empty()) {
            ++available_;
            return;
        }
        // The unit passes directly to the oldest waiter and available_ stays unchanged; raising it
        // too would let one task more than the limit run.
        LoopGate* next = waiters_.front();
        waiters_.pop_front();
        next->open();
    }

private:
    std::size_t available_;
    std::deque<LoopGate*> waiters_;
};

}  // namespace

// Shared by the batch tasks of one batched merge; lives in the frame that waits for them all.
struct OpenAISegmentMerger::BatchRun {
    // report_lock starts with a single unit, which makes it a mutex that can be held across a
    // co_await.
    explicit BatchRun(std::size_t concurrency) : slots(concurrency), report_lock(1) {}

    std::vector<SegmentData> segments;
    std::optional<std::string> language;
    ProgressCallback progress_callback;
    std::vector<MergeBatch> batches;
    std::vector<std::vector<MergedSegmentData>> results;  // by batch number
    LoopSemaphore slots;        // requests in flight
    LoopSemaphore report_lock;  // completion count and its report, one at a time
    std::size_t completed = 0;
    std::size_t running = 0;
    std::exception_ptr failure;  // the first failed report; later batches are skipped
    LoopGate all_done;           // opened by the last task to end
};

OpenAISegmentMerger::OpenAISegmentMerger(std::string api_key, std::string model, int batch_size, int overlap_size,
                                         int concurrency)
    : client_(std::move(api_key)),
      model_(std::move(model)),
      batch_size_(batch_size),
      overlap_size_(overlap_size),
      concurrency_(concurrency) {
    // These limits matter later, when the values are cast to std::size_t: a negative one would
    // turn into a huge count. A batch size of 0 would yield no batches, and a concurrency of 0
    // would leave the tasks waiting for a slot.
    if (batch_size_ < 1)
        throw std::invalid_argument(fmt::format("Segment merger batch_size must be at least 1, got {}", batch_size_));
    if (overlap_size_ < 0)
        throw std::invalid_argument(fmt::format("Segment merger overlap_size must be at least 0, got {}", overlap_size_));
    if (concurrency_ < 1)
        throw std::invalid_argument(fmt::format("Segment merger concurrency must be at least 1, got {}", concurrency_));
}

std::string segment_merge_prompt(const std::vector<SegmentData>& segments, const std::optional<std::string>& language) {
    const std::string lang_hint =
        language && !language->empty() ? "The text is in " + prompt_language_name(*language) + ". " : std::string();
    std::string prompt = "You are a text merging assistant. " + lang_hint +
                         "Merge the following numbered segments into natural, complete sentences.\n";
    prompt += "\n";
    prompt += "Rules:\n";
    prompt += "1. All segments must be used in the given order - never skip or reorder.\n";
    prompt += "2. Do not modify segment content - only add punctuation if needed.\n";
    prompt += "3. Only merge adjacent segments that belong to the same sentence.\n";
    // This format has to stay in step with parse_merge_reply_line(), which drops lines of another
    // shape.
    prompt += "4. Output format: each line should be \"START-END: merged text\" where START and END are segment numbers.\n";
    prompt += "5. If a segment is a complete sentence by itself, output it as \"N-N: text\".\n";
    prompt += "\n";
    prompt += "Segments:\n";
    // Numbering restarts at 1 for each call, whatever the batch's place in the whole list.
    // records_from_reply() relies on this when it subtracts 1 and adds the offset.
    for (std::size_t i = 0; i < segments.size(); ++i) prompt += std::to_string(i + 1) + ". " + segments[i].text + "\n";
    prompt += "\n";
    prompt += "Output the merged sentences (one per line, format: START-END: text):";
    return prompt;
}

// Ranges are half-open. With n = 10, a batch size of 4 and an overlap of 1 they are [0,4), [3,7)
// and [6,10).
std::vector<MergeBatch> create_merge_batches(std::size_t n, std::size_t batch_size, std::size_t overlap) {
    std::vector<MergeBatch> batches;
    if (n == 0 || batch_size == 0) return batches;
    std::size_t start = 0;
    for (;;) {
        // Comparing with the remaining length avoids an overflow in start + batch_size when the
        // batch size is very large.
        const std::size_t end = batch_size >= n - start ? n : start + batch_size;
        batches.push_back(MergeBatch{start, end});
        if (end >= n) break;
        const std::size_t next = end > overlap ? end - overlap : 0;
        // An overlap as large as the batch would never move forward. With both at 4, the first
        // range ends at 4 and `next` is 0, so the following range starts at 4 without overlap.
        start = next > start ? next : end;
    }
    return batches;
}

std::vector<MergedSegmentData> combine_batch_results(const std::vector<std::vector<MergedSegmentData>>& results,
                                                     const std::vector<MergeBatch>& batches) {
    if (results.empty()) return {};
    // A single batch has no overlap to resolve, so its records are returned as they are.
    if (results.size() == 1) return results.front();

    std::set<int> covered;
    std::vector<MergedSegmentData> out;
    for (std::size_t b = 0; b < results.size(); ++b) {
        const auto batch_start = static_cast<int>(b < batches.size() ? batches[b].start : 0);
        for (const MergedSegmentData& record : results[b]) {
            // A record without positions cannot be placed. It is skipped in the first batch too,
            // because all_of() is true for an empty list.
            const std::vector<int> positions = record.raw_segment_indices.value_or(std::vector<int>{});
            if (b > 0 && (positions.empty() || positions.front() < batch_start)) continue;
            const bool all_covered = std::all_of(positions.begin(), positions.end(),
                                                 [&covered](int p) { return covered.count(p) > 0; });
            // Batches are visited in order, so an earlier one wins within an overlap. If positions
            // 0 to 3 are covered, a later record for 3 alone is dropped, while one for 3 and 4 is
            // kept because 4 is new.
            if (all_covered) continue;
            covered.insert(positions.begin(), positions.end());
            out.push_back(record);
        }
    }
    // Records were collected batch by batch; sorting restores the order in time, and records with
    // equal start times keep their batch order.
    std::stable_sort(out.begin(), out.end(),
                     [](const MergedSegmentData& a, const MergedSegmentData& b) { return a.start_time < b.start_time; });
    return out;
}

asio::awaitable<std::vector<MergedSegmentData>> OpenAISegmentMerger::merge_segments(
    std::vector<SegmentData> segments, std::optional<std::string> language, ProgressCallback progress_callback) {
    const std::size_t n = segments.size();
    if (n == 0) co_return std::vector<MergedSegmentData>();

    if (n == 1) {
        if (progress_callback) {
            std::string message = "Single segment, no merge needed";
            co_await progress_callback(1.0, std::move(message));
        }
        std::vector<MergedSegmentData> single;
        // Carries no positions, unlike the records of the other paths, which list the fragments
        // they were made from.
        single.push_back(MergedSegmentData{segments[0].start_time, segments[0].end_time, segments[0].text, std::nullopt});
        co_return single;
    }

    // A batch size equal to n still takes this path: one request, offset 0, and progress reported
    // only at 0.0 and 1.0.
    if (n <= static_cast<std::size_t>(batch_size_)) {
        if (progress_callback) {
            std::string message = fmt::format("Merging {} segments...", n);
            co_await progress_callback(0.0, std::move(message));
        }
        auto merged = co_await merge_batch(std::move(segments), std::move(language), 0);
        if (progress_callback) {
            std::string message = fmt::format("Merged into {} sentences", merged.size());
            co_await progress_callback(1.0, std::move(message));
        }
        co_return merged;
    }

    auto merged = co_await merge_batched(std::move(segments), std::move(language), std::move(progress_callback));
    co_return merged;
}

asio::awaitable<std::vector<MergedSegmentData>> OpenAISegmentMerger::merge_batch(std::vector<SegmentData> segments,
                                                                                 std::optional<std::string> language,
                                                                                 int offset) {
    if (segments.empty()) co_return std::vector<MergedSegmentData>();
    // A lone fragment has nothing to merge with, so no request is spent on it. This happens for a
    // short last range: 5 fragments in batches of 4 without overlap leave [4,5).
    if (segments.size() == 1) co_return unmerged_records(segments, offset);

    std::vector<MergedSegmentData> records;
    std::exception_ptr failure;
    try {
        const std::string prompt = segment_merge_prompt(segments, language);
        segment_merger_log()->debug("Merging {} segments using OpenAI ({})", segments.size(), model_);
        nlohmann::ordered_json body = merge_request(model_, prompt);
        // The request carries the job's abort token, so stopping the job also ends a transfer that
        // is under way.
        nlohmann::json reply = co_await client_.post_json("chat/completions", std::move(body), abort_token());
        const std::string content = strip_unicode_space(first_choice_content(reply));
        segment_merger_log()->debug("Merger output:\n{}", content);
        // Thrown inside the try block, so an empty reply is logged as an error and takes the same
        // fallback as a failed request.
        if (content.empty()) throw std::runtime_error("OpenAI chat completion returned an empty reply");
        records = records_from_reply(content, segments, offset, LOGGER_NAME);
    } catch (...) {
        failure = std::current_exception();
    }
    // A stopped job is not a failed merge: nothing to fall back to.
    if (failure && abort_token().tripped()) std::rethrow_exception(failure);
    if (failure) {
        segment_merger_log()->error("Segment merging error: {}", describe(failure));
        // Needs the fragments intact, which is why `segments` is only lent to the prompt and the
        // reply parser and never moved from. The batch still counts as done, with one record per
        // fragment.
        records = unmerged_records(segments, offset);
    }
    co_return records;
}

asio::awaitable<void> OpenAISegmentMerger::run_batch(BatchRun& run, std::size_t k) {
    const std::size_t b = run.batches.size();
    const MergeBatch batch = run.batches[k];

    co_await run.slots.acquire();
    // Tested after the wait for a slot, since another task may have failed in the meantime; a
    // request made now would be wasted.
    if (!run.failure) {
        segment_merger_log()->info("Processing batch {}/{}: segments {}-{}", k + 1, b, batch.start, batch.end - 1);
        // Copied, not moved: with an overlap, the neighbouring batch needs some of the same
        // fragments.
        std::vector<SegmentData> part(run.segments.begin() + static_cast<std::ptrdiff_t>(batch.start),
                                      run.segments.begin() + static_cast<std::ptrdiff_t>(batch.end));
        std::optional<std::string> language = run.language;
        const int offset = static_cast<int>(batch.start);
        // Stored by batch number, so the order in which requests finish does not affect the
        // combined result. The vector was sized before the tasks started and must not grow while
        // they run.
        run.results[k] = co_await merge_batch(std::move(part), std::move(language), offset);
        segment_merger_log()->info("Batch {}/{} complete: {} -> {} segments", k + 1, b, batch.end - batch.start,
                       run.results[k].size());
    }
    run.slots.release();

    // Held while the callback runs, so reports arrive one at a time and with a rising count even
    // if the callback suspends.
    co_await run.report_lock.acquire();
    if (!run.failure) {
        const std::size_t c = ++run.completed;
        try {
            if (run.progress_callback) {
                // Batches fill the first 90 percent, leaving room for the 0.95 and 1.0 reports of
                // merge_batched(). With 4 batches the reports are 0.225, 0.45, 0.675 and 0.9.
                const double fraction = static_cast<double>(c) / static_cast<double>(b) * 0.9;
                std::string message = fmt::format("Batch {}/{} complete", c, b);
                co_await run.progress_callback(fraction, std::move(message));
            }
        } catch (...) {
            // Kept instead of thrown, so that the lock is still released and the next waiting task
            // gets its turn.
            run.failure = std::current_exception();
        }
    }
    run.report_lock.release();
}

asio::awaitable<std::vector<MergedSegmentData>> OpenAISegmentMerger::merge_batched(std::vector<SegmentData> segments,
                                                                                   std::optional<std::string> language,
                                                                                   ProgressCallback progress_callback) {
    const std::size_t n = segments.size();
    auto executor = co_await asio::this_coro::executor;
    BatchRun run(static_cast<std::size_t>(concurrency_));
    run.batches = create_merge_batches(n, static_cast<std::size_t>(batch_size_), static_cast<std::size_t>(overlap_size_));
    const std::size_t b = run.batches.size();
    run.results.resize(b);
    run.segments = std::move(segments);
    run.language = std::move(language);
    run.progress_callback = std::move(progress_callback);

    segment_merger_log()->info("Splitting {} segments into {} batches (batch_size={}, overlap={}, concurrency={})", n, b,
                   batch_size_, overlap_size_, concurrency_);
    if (run.progress_callback) {
        std::string message = fmt::format("Merging {} segments in {} batches...", n, b);
        co_await run.progress_callback(0.0, std::move(message));
    }

    // Every task keeps a reference to `run`, so this frame waits for all of them, even after
    // a failure.
    run.running = b;
    // `running` already holds the full count here, so a task that ends early cannot bring it to
    // zero while others are still to be spawned.
    for (std::size_t k = 0; k < b; ++k) {
        asio::co_spawn(executor, run_batch(run, k), [&run](std::exception_ptr error) {
            // Keeps the first failure only; a later exception does not replace the one that will
            // be rethrown.
            if (error && !run.failure) run.failure = error;
            if (--run.running == 0) run.all_done.open();
        });
    }
    if (run.running > 0) co_await run.all_done.wait();
    // One recorded failure discards the results of the batches that succeeded. A failed request is
    // normally not among them, because merge_batch() has already replaced it with unmerged
    // records.
    if (run.failure) std::rethrow_exception(run.failure);

    if (run.progress_callback) {
        std::string message = "Combining batch results...";
        co_await run.progress_callback(0.95, std::move(message));
    }
    // Safe to read only after the wait above, when no task can still write to `results`.
    std::vector<MergedSegmentData> combined = combine_batch_results(run.results, run.batches);
    segment_merger_log()->info("Combined {} segments into {} merged segments across {} batches", n, combined.size(), b);
    if (run.progress_callback) {
        std::string message = fmt::format("Merged into {} sentences", combined.size());
        co_await run.progress_callback(1.0, std::move(message));
    }
    co_return combined;
}

}  // namespace sonvero
