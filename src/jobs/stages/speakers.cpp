// Speaker pass stage.
#include "jobs/stages/speakers.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "jobs/job_manager.hpp"
#include "providers/local_asr/wav_file.hpp"
#include "providers/recognition_audio.hpp"
#include "speakers/casting.hpp"
#include "speakers/clustering.hpp"
#include "speakers/features.hpp"
#include "speakers/recast.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/speaker_records.hpp"
#include "storage/write_transaction.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/temp_file.hpp"

namespace asio = boost::asio;

namespace sonvero {

namespace {

// Segments measured per trip to the worker pool: progress and cancel between trips.
constexpr std::size_t SPEAKER_SEGMENTS_PER_BATCH = 64;

// Reads the decoded track forwards once; each span starts no earlier than the one before.
class SpeakerSpanReader {
public:
    // The reader opens the track once and holds one position in it: the next unread sample is
    // number base_ + buffer_.size(). span() keeps that sum true through every drop, skip and read.
    explicit SpeakerSpanReader(const std::string& path) : wav_(path) {}

    // The samples of [start, end) seconds (clipped to the track).
    const std::vector<std::int16_t>& span(double start, double end, std::size_t& first) {
        // Seconds become sample numbers counted from the start of the track. A negative start
        // counts as 0, and an end before the start gives an empty span.
        const auto from = static_cast<std::uint64_t>(std::max(0.0, start) * speakers::SAMPLE_RATE);
        const auto to = std::max(from, static_cast<std::uint64_t>(std::max(0.0, end) * speakers::SAMPLE_RATE));
        // Samples before this span are dropped for good, so a later span cannot reach back to
        // them. What overlaps stays: at 16 kHz, a span of 0-3 s followed by one of 2-4 s drops
        // 32000 samples, keeps 16000 and reads 32000 more.
        if (from > base_) {
            const auto drop = std::min<std::uint64_t>(from - base_, buffer_.size());
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
            base_ += drop;
            // Skip what lies before the span without keeping it.
            std::vector<std::int16_t> skip(8192);
            // Reached with samples still to skip only once the buffer is empty, so each block read
            // here advances base_ alone. A read of 0 means the track ended before the span starts.
            while (base_ < from) {
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(skip.size(), from - base_));
                const std::size_t got = wav_.read(skip.data(), want);
                if (got == 0) break;
                base_ += got;
            }
        }
        // Grows the buffer by at most 65536 samples a step and then cuts it to what was really
        // read, so that no zeros from the resize pass for sound.
        while (base_ + buffer_.size() < to) {
            const std::size_t at = buffer_.size();
            buffer_.resize(at + static_cast<std::size_t>(std::min<std::uint64_t>(to - base_ - at, 1 << 16)));
            const std::size_t got = wav_.read(buffer_.data() + at, buffer_.size() - at);
            buffer_.resize(at + got);
            if (got == 0) break;
        }
        // When the track ended before the span, base_ is still short of `from`, and the span
        // becomes an empty one at the end of the buffer.
        first = from > base_ ? buffer_.size() : static_cast<std::size_t>(from - base_);
        // The buffer may reach past this span: after 0-10 s, a span of 2-4 s still holds the
        // samples up to 10 s, so the end is computed rather than taken from the buffer's size.
        end_ = std::min<std::size_t>(buffer_.size(), static_cast<std::size_t>(to - base_));
        first = std::min(first, end_);
        return buffer_;
    }
    // Belongs to the latest span() call, like the returned buffer, which the next call changes.
    std::size_t end() const { return end_; }

private:
    local_asr::WavReader wav_;
    std::vector<std::int16_t> buffer_;  // samples from base_ on
    std::uint64_t base_ = 0;
    std::size_t end_ = 0;
};

// State carried from one batch to the next: the reader's place in the track, the one extractor,
// and the voices in segment order.
struct SpeakerAnalysis {
    std::unique_ptr<SpeakerSpanReader> reader;
    speakers::FeatureExtractor extractor;
    std::vector<speakers::SegmentVoice> voices;
};

}  // namespace

// Decoding takes the first 30% of the progress range and measuring 90% of the rest; grouping and
// storing take the remainder. For 0 to 1 that gives 0.3 after decoding and 0.93 after the last
// batch. Nothing about speakers is written before the final transaction, so a cancelled run leaves
// the old mapping in place.
asio::awaitable<void> run_speaker_pass(Job& job, Session& db, double from, double to) {
    const auto stage_log = get_logger("sonvero.jobs.speakers");
    const Project project = require_project(db, job.project_id);
    std::vector<Segment> segments = list_segments(db, project.id);
    JobManager::log(job, fmt::format("Finding speakers in {} segments...", segments.size()));
    co_await JobManager::save_job(job, db);
    if (segments.empty()) co_return;
    if (JobManager::check_cancellation(job, db)) co_return;

    // ffmpeg writes the track; the analysis then reads it forwards once, span after span.
    TempFile wav(".wav", "sonvero_speakers_");
    co_await run_ffmpeg(wav_extract_args(project.video_path, wav.string()), "Failed to extract audio: ",
                        JobManager::abort_token(job.id));
    const double extracted = from + 0.3 * (to - from);
    job.progress = std::max(job.progress, extracted);
    co_await JobManager::save_progress(job, db, false);
    if (JobManager::check_cancellation(job, db)) co_return;

    // In start order, which the listing already is.
    auto analysis = std::make_shared<SpeakerAnalysis>();
    analysis->reader = co_await offload([&] { return std::make_unique<SpeakerSpanReader>(wav.string()); });
    // 130 segments make three trips, ending at 64, 128 and 130.
    for (std::size_t at = 0; at < segments.size(); at += SPEAKER_SEGMENTS_PER_BATCH) {
        const std::size_t stop = std::min(segments.size(), at + SPEAKER_SEGMENTS_PER_BATCH);
        // Each trip is awaited before the next starts, so the reader and the voices need no lock
        // and the captured references stay valid.
        co_await offload([&] {
            for (std::size_t i = at; i < stop; ++i) {
                std::size_t first = 0;
                const auto& samples = analysis->reader->span(segments[i].start_time, segments[i].end_time, first);
                const std::size_t count = analysis->reader->end() - first;
                // One entry per segment, even when its span has no samples: found.labels is
                // matched to `segments` by position below.
                analysis->voices.push_back({segments[i].start_time, segments[i].end_time,
                                            analysis->extractor.extract(samples.data() + first, count)});
            }
        });
        job.progress = std::max(job.progress, extracted + (to - extracted) * 0.9 * double(stop) / double(segments.size()));
        co_await JobManager::save_progress(job, db, false);
        if (JobManager::check_cancellation(job, db)) co_return;
    }
    // Grouping works from the measured voices alone, so the decoded track can go now.
    wav.remove();
    const speakers::Diarization found = co_await offload([&] { return speakers::diarize(analysis->voices); });

    // The known speakers are read only after the wait for the write lock, so that the cast starts
    // from the roles as they stand now.
    co_await JobManager::begin_write(db);
    WriteTransaction tx(db);
    // The segments must still be the ones measured.
    JobManager::check_state(job, db);
    const std::vector<Speaker> known = list_speakers(db, project.id);
    const speakers::Cast cast = speakers::cast_speakers(found.speakers, known);

    // A label may keep its name and still get another role, so the stale check needs the roles
    // from both before and after the cast.
    SpeakerRoles role_before, role_after;
    for (const auto& sp : known) role_before[sp.label] = sp.voice_role;
    for (const auto& sp : cast.speakers) role_after[sp.label] = sp.voice_role;

    std::vector<std::pair<std::int64_t, std::string>> labels;
    std::map<std::int64_t, std::optional<std::string>> label_of;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const int l = found.labels[i];
        // A negative label means no speaker was found; that segment stays out of both lists and
        // ends up without a speaker below.
        if (l >= 0) {
            labels.emplace_back(segments[i].id, cast.labels[static_cast<std::size_t>(l)]);
            label_of[segments[i].id] = cast.labels[static_cast<std::size_t>(l)];
        }
    }
    // Clips spoken by a voice the segment no longer has are stale.
    int stale = 0;
    // Rows are read again so that edits made during the analysis survive the update. This must
    // come before replace_speakers, while the rows still carry their old labels.
    for (Segment& s : list_segments(db, project.id)) {
        const std::optional<std::string> label_before = s.speaker;
        const auto it = label_of.find(s.id);
        s.speaker = it == label_of.end() ? std::nullopt : it->second;
        if (make_stale_if_recast(s, role_before, role_after, label_before)) {
            // Only rows with a stale clip are written here; the labels of all matched segments go
            // in through replace_speakers.
            update_segment(tx, s);
            ++stale;
        }
    }
    replace_speakers(tx, project.id, cast.speakers, labels);
    std::string summary;
    for (const auto& sp : cast.speakers) {
        const auto n = std::count_if(labels.begin(), labels.end(), [&](const auto& p) { return p.second == sp.label; });
        summary += fmt::format("{}{} ({}, {}, {} segments)", summary.empty() ? "" : "; ", sp.label,
                               sp.gender.value_or("unknown"), sp.voice_role.value_or("no role"), n);
    }
    JobManager::log(job, fmt::format("Found {} speaker(s): {}", cast.speakers.size(), summary));
    if (stale > 0) JobManager::log(job, fmt::format("{} clip(s) now have another voice and will be made again", stale));
    stage_log->info("Project {}: {} speakers in {} segments", project.id, cast.speakers.size(), segments.size());
    job.progress = std::max(job.progress, to);
    // Speakers, mapping, stale clips and the job's progress are committed together.
    JobManager::commit_job(job, tx);
}

}  // namespace sonvero
