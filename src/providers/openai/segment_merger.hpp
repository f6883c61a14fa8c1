#pragma once
// Joins recognised fragments into sentences by asking a chat model which adjacent fragments
// belong together. Long inputs go out as overlapping batches, several at a time, and are
// stitched back together; a batch whose request or reply fails comes back unmerged, so no
// fragment is ever lost.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "providers/contracts.hpp"
#include "providers/openai/client.hpp"

namespace sonvero {

// Half-open range [start, end) of fragment positions.
struct MergeBatch {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const MergeBatch&) const = default;
};

class OpenAISegmentMerger : public BaseSegmentMerger {
public:
    // batch_size and concurrency must be at least 1 and overlap_size at least 0, otherwise
    // std::invalid_argument: batching would not advance or nothing would ever run.
    OpenAISegmentMerger(std::string api_key, std::string model = "gpt-4.1-mini", int batch_size = 200,
                        int overlap_size = 20, int concurrency = 3);

    // Failures of the model or its replies stay inside (the batch comes back unmerged); only
    // a failing progress callback fails the call.
    boost::asio::awaitable<std::vector<MergedSegmentData>> merge_segments(std::vector<SegmentData> segments,
                                                                          std::optional<std::string> language,
                                                                          ProgressCallback progress_callback) override;

    const std::string& model() const { return model_; }
    int batch_size() const { return batch_size_; }
    int overlap_size() const { return overlap_size_; }
    int concurrency() const { return concurrency_; }

private:
    // One batch, positions counted from `offset`; never fails.
    boost::asio::awaitable<std::vector<MergedSegmentData>> merge_batch(std::vector<SegmentData> segments,
                                                                       std::optional<std::string> language,
                                                                       int offset);
    boost::asio::awaitable<std::vector<MergedSegmentData>> merge_batched(std::vector<SegmentData> segments,
                                                                         std::optional<std::string> language,
                                                                         ProgressCallback progress_callback);
    struct BatchRun;
    // One batch task of a batched merge: its request under the concurrency bound, then its
    // completion report under the report lock.
    boost::asio::awaitable<void> run_batch(BatchRun& run, std::size_t k);

    OpenAIClient client_;
    std::string model_;
    int batch_size_;
    int overlap_size_;
    int concurrency_;
};

// The prompt of one batch: rules, the fragments numbered from 1, no line break at the end.
std::string segment_merge_prompt(const std::vector<SegmentData>& segments, const std::optional<std::string>& language);

// Batches of `batch_size` over n fragments, each repeating the last `overlap` fragments of
// the one before (or none, when that would not move forward).
std::vector<MergeBatch> create_merge_batches(std::size_t n, std::size_t batch_size, std::size_t overlap);

// Stitches batch results (in batch order) at the seams: the earlier batch decides every
// sentence inside an overlap; a later sentence that reaches past it is kept whole, so two
// sentences may share positions but none is left out. Sorted stably by start time.
std::vector<MergedSegmentData> combine_batch_results(const std::vector<std::vector<MergedSegmentData>>& results,
                                                     const std::vector<MergeBatch>& batches);

}  // namespace sonvero
