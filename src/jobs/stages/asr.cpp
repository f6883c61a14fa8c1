// Recognition stage: fragments become raw rows and raw_asr.json, sentences become segments.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jobs/job_manager.hpp"
#include "jobs/stages/speakers.hpp"
#include "providers/selection.hpp"
#include "storage/database.hpp"
#include "storage/write_transaction.hpp"
#include "storage/records.hpp"
#include "storage/transcript_origin.hpp"
#include "util/async_sleep.hpp"
#include "util/loop_gate.hpp"
#include "util/json_text.hpp"
#include "util/log.hpp"
#include "util/time_format.hpp"
#include "util/user_messages.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace sonvero {

namespace {

std::shared_ptr<spdlog::logger> asr_stage_log() { return get_logger("sonvero.jobs.asr"); }

double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The stage's share of progress: the audio is extracted by EXTRACTED, recognition fills the
// range up to its end, then the merger (when there is one) fills its own range up to MERGED.
constexpr double EXTRACTED = 0.15;
constexpr double MERGED = 0.95;
constexpr double SPEAKERS_FROM = 0.96;

// The segments stay whatever the pass does: a failed pass is logged, and the speakers can be
// found again with a job of their own.
asio::awaitable<void> speakers_after_transcript(Job& job, Session& db) {
    std::string failure;
    try {
        co_await run_speaker_pass(job, db, job.progress, 1.0);
    } catch (const OperationAborted&) {
        throw;
    } catch (const JobGoneError&) {
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure.empty()) co_return;
    db.rollback();
    asr_stage_log()->warn("Speaker detection failed for project {}: {}", job.project_id, failure);
    JobManager::log(job, "Speaker detection failed: " + failure);
    job.progress = 1.0;
    co_await JobManager::save_job(job, db);
}
struct ProgressRanges {
    double recognised;  // recognition ends here
    double saved;       // the raw rows are saved; merging starts here
};
ProgressRanges progress_ranges(bool merging) { return merging ? ProgressRanges{0.6, 0.65} : ProgressRanges{0.9, 0.95}; }

// Shared between the stage, the recognition callback and the progress updater for one run.
struct RecognitionProgress {
    ProgressRanges ranges;
    double duration = 0.0;
    std::optional<double> started_at;
    std::optional<double> recognised;  // seconds of the video, from a recogniser that reports them
    double logged_recognised = 0.0;    // as of the last "Recognised" line
    double logged_at = 0.0;
    LoopGate recognition_ended;          // the updater's signal to stop
    LoopGate updater_ended;
    std::exception_ptr updater_failure;  // a failed progress write stops the job
};

// The share of the media recognised when the recogniser reports it. A recogniser that does not
// (one request for the whole file) gets an estimate of three seconds of processing per minute
// of media that slows down as it nears the end, so that it never claims the whole range early
// and the real end still moves it forward.
double recognised_share(const RecognitionProgress& state, double now) {
    if (state.recognised) return std::clamp(*state.recognised / state.duration, 0.0, 1.0);
    const double expected = std::max(state.duration / 60.0 * 3.0, 1.0);
    const double t = std::max(0.0, now - *state.started_at) / expected;
    return 0.9 * (1.0 - std::exp(-t));
}

// Progress while the recogniser works, from EXTRACTED to the end of recognition's range. The
// only writer of the session while recognition runs; never lowers what it wrote.
asio::awaitable<void> update_progress_during_whisper(RecognitionProgress& state, Job& job, Session& db) {
    using namespace asio::experimental::awaitable_operators;
    while (!state.recognition_ended.is_open()) {
        if (state.started_at && state.duration > 0) {
            const double share = recognised_share(state, monotonic_now());
            const double value = EXTRACTED + (state.ranges.recognised - EXTRACTED) * share;
            if (value > job.progress) {
                job.progress = value;
                co_await JobManager::save_job(job, db);
            }
        }
        co_await (state.recognition_ended.wait() || sleep_for(1.0));
    }
}

asio::awaitable<void> stop_updater(RecognitionProgress& state) {
    state.recognition_ended.open();
    co_await state.updater_ended.wait();
}

asio::awaitable<TranscriptionResult> transcribe(BaseASRService& asr, std::string video_path,
                                                std::optional<std::string> language, std::string audio_path,
                                                RecognitionProgressCallback callback) {
    std::optional<std::string> save_audio(std::move(audio_path));
    auto result = co_await asr.transcribe(std::move(video_path), std::move(language), std::move(save_audio),
                                          std::move(callback));
    co_return result;
}

// A failed write is kept in `failure` as well, since the merger's own failures are not fatal.
asio::awaitable<void> on_merge_progress(Job& job, Session& db, double from, double progress, std::string message,
                                        std::exception_ptr& failure) {
    job.progress = std::max(job.progress, from + (MERGED - from) * std::clamp(progress, 0.0, 1.0));
    JobManager::log(job, message);
    try {
        co_await JobManager::save_progress(job, db, progress >= 1.0);
    } catch (...) {
        failure = std::current_exception();
        throw;
    }
}

std::string raw_asr_text(const std::vector<SegmentData>& segments) {
    nlohmann::ordered_json doc;
    doc["whisper_model"] = "whisper-1";
    doc["created_at"] = local_iso_datetime_now();
    auto list = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        nlohmann::ordered_json entry;
        entry["index"] = static_cast<std::int64_t>(i);
        entry["start_time"] = segments[i].start_time;
        entry["end_time"] = segments[i].end_time;
        entry["text"] = segments[i].text;
        list.push_back(std::move(entry));
    }
    doc["segments"] = std::move(list);
    return dump_pretty(doc);
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("Failed to write " + path.string());
}

std::vector<MergedSegmentData> as_sentences(const std::vector<SegmentData>& fragments) {
    std::vector<MergedSegmentData> out;
    out.reserve(fragments.size());
    for (const auto& f : fragments) out.push_back(MergedSegmentData{f.start_time, f.end_time, f.text, std::nullopt});
    return out;
}

// The ids of the raw rows a sentence was made of; positions past the raw rows are ignored.
std::vector<std::int64_t> raw_ids_of(const MergedSegmentData& sentence, std::size_t position,
                                     const std::vector<RawSegment>& raws) {
    std::vector<std::int64_t> ids;
    if (sentence.raw_segment_indices) {
        for (int p : *sentence.raw_segment_indices)
            if (p >= 0 && static_cast<std::size_t>(p) < raws.size()) ids.push_back(raws[static_cast<std::size_t>(p)].id);
    } else if (position < raws.size()) {
        ids.push_back(raws[position].id);
    }
    return ids;
}

std::optional<std::string> language_or_detect(const std::string& source_language) {
    if (source_language == "auto") return std::nullopt;
    return source_language;
}

}  // namespace

boost::asio::awaitable<void> JobManager::process_asr(Job& job, Session& db) {
    asr_stage_log()->info("Processing ASR job {} for project {}", job.id, job.project_id);
    Project project = require_project(db, job.project_id);
    const auto dirs = ensure_project_dirs(project);
    auto asr = get_asr_service();
    asr->set_abort_token(abort_token(job.id));

    log(job, "Starting ASR transcription...");
    co_await save_job(job, db);
    co_await sleep_for(1.0);
    job.progress = 0.05;
    co_await save_job(job, db);

    // Built before recognition: whether there is a merger decides how the range is shared.
    // Merging is an improvement, never a requirement: a merger that cannot even be built
    // leaves the fragments as they are, like one that fails.
    std::unique_ptr<BaseSegmentMerger> merger;
    std::string merge_error;
    try {
        merger = get_segment_merger();
        // None when merging is switched off.
        if (merger) merger->set_abort_token(abort_token(job.id));
    } catch (const std::exception& e) {
        merge_error = e.what();
    }

    auto executor = co_await asio::this_coro::executor;
    RecognitionProgress state;
    state.ranges = progress_ranges(merger != nullptr);
    const std::string audio_path = (fs::path(dirs.at("base")) / "audio" / "original.mp3").string();

    asio::co_spawn(executor, update_progress_during_whisper(state, job, db), [&state](std::exception_ptr error) {
        state.updater_failure = error;
        state.updater_ended.open();
    });

    const std::string asr_label = asr_provider_label();
    RecognitionProgressCallback callback = [&state, &job, &asr_label](const std::string& stage, double value) {
        if (stage == "audio_extracted") {
            state.duration = value;
            job.progress = std::max(job.progress, EXTRACTED);
            log(job, fmt::format("Audio extracted (video: {:.1f} minutes)", value / 60.0));
        } else if (stage == "whisper_processing") {
            state.started_at = monotonic_now();
            log(job, asr_label.empty() ? std::string("Recognising speech...") : "Recognising with " + asr_label);
            state.logged_at = monotonic_now();
        } else if (stage == "whisper_progress") {
            // A line per 30 s of media or per 10 s of work, whichever comes first.
            state.recognised = std::max(value, state.recognised.value_or(0.0));
            const double now = monotonic_now();
            if (value - state.logged_recognised >= 30.0 || now - state.logged_at >= 10.0) {
                state.logged_recognised = value;
                state.logged_at = now;
                log(job, fmt::format("Recognised {:.1f} of {:.1f} minutes", value / 60.0, state.duration / 60.0));
            }
        }
    };

    TranscriptionResult result;
    std::exception_ptr failure;
    try {
        auto language = language_or_detect(project.source_language);
        result = co_await transcribe(*asr, project.video_path, std::move(language), audio_path, callback);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await stop_updater(state);
    if (state.updater_failure) std::rethrow_exception(state.updater_failure);
    if (failure) std::rethrow_exception(failure);

    const std::vector<SegmentData>& fragments = result.segments;
    const std::string detected = result.detected_language.value_or("");

    project = require_project(db, job.project_id);
    if (project.source_language == "auto" && !detected.empty()) {
        co_await begin_write(db);
        WriteTransaction tx(db);
        project = require_project(db, job.project_id);
        project.source_language = detected;
        update_project(tx, project);
        log(job, "Detected source language: " + detected);
        commit_job(job, tx);
    }

    if (check_cancellation(job, db)) co_return;

    job.progress = std::max(job.progress, state.ranges.recognised);
    log(job, fmt::format("Recognition complete, found {} segments (language: {})", fragments.size(),
                         detected.empty() ? project.source_language : detected));
    // Said where it is found: every later stage would only fail for want of text.
    if (fragments.empty()) log(job, std::string(NO_SPEECH_MESSAGE));
    co_await save_job(job, db);

    log(job, "Saving raw ASR segments...");
    co_await save_job(job, db);

    std::vector<RawSegment> raws;
    raws.reserve(fragments.size());
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        RawSegment raw;
        raw.project_id = project.id;
        raw.segment_index = static_cast<std::int64_t>(i);
        raw.start_time = fragments[i].start_time;
        raw.end_time = fragments[i].end_time;
        raw.text = fragments[i].text;
        raws.push_back(std::move(raw));
    }
    {
        // One transaction for all rows, so the loop is held once and briefly.
        co_await begin_write(db);
        WriteTransaction tx(db);
        insert_raw_segments(tx, raws);
        // Checked before the file is written: a run for segments that were replaced meanwhile
        // leaves the project's file alone.
        check_state(job, db);
        write_file(fs::path(dirs.at("base")) / "raw_asr.json", raw_asr_text(fragments));
        job.progress = std::max(job.progress, state.ranges.saved);
        log(job, fmt::format("Saved {} raw segments", raws.size()));
        commit_job(job, tx);
    }

    std::vector<MergedSegmentData> sentences = as_sentences(fragments);
    std::exception_ptr progress_failure;
    if (merger) {
        log(job, "Merging segments into sentences...");
        co_await save_job(job, db);
        try {
            const double from = state.ranges.saved;
            ProgressCallback merge_progress = [&job, &db, &progress_failure, from](double progress, std::string message) {
                return on_merge_progress(job, db, from, progress, std::move(message), progress_failure);
            };
            std::vector<SegmentData> input = fragments;
            const Project current = require_project(db, job.project_id);
            auto language = language_or_detect(current.source_language);
            auto merged = co_await merger->merge_segments(std::move(input), std::move(language), merge_progress);
            log(job, fmt::format("Merged {} segments into {} sentences", fragments.size(), merged.size()));
            sentences = std::move(merged);
        } catch (const OperationAborted&) {
            throw;
        } catch (const std::exception& e) {
            merge_error = e.what();
        }
    }
    if (progress_failure) std::rethrow_exception(progress_failure);
    if (!merge_error.empty()) {
        asr_stage_log()->warn("Segment merging failed: {}, using original segments", merge_error);
        log(job, "Segment merge failed: " + merge_error + ", using original");
        sentences = as_sentences(fragments);
    }

    job.progress = std::max(job.progress, MERGED);
    co_await save_job(job, db);

    if (check_cancellation(job, db)) co_return;

    log(job, "Creating segments in database...");
    co_await save_job(job, db);

    if (check_cancellation(job, db)) co_return;
    // Every segment and the project's new status in one transaction: all of them or none.
    co_await begin_write(db);
    WriteTransaction tx(db);
    const std::size_t m = sentences.size();
    for (std::size_t i = 0; i < m; ++i) {
        const auto ids = raw_ids_of(sentences[i], i, raws);
        Segment segment;
        segment.project_id = project.id;
        segment.start_time = sentences[i].start_time;
        segment.end_time = sentences[i].end_time;
        segment.original_text = sentences[i].text;
        segment.status = "transcribed";
        if (!ids.empty()) segment.raw_segment_ids = ids;
        insert_segment(tx, segment);
    }
    // A multi-speaker project's recognition ends with the speaker pass.
    const bool find_speakers = require_project(db, job.project_id).multi_speaker;
    job.progress = find_speakers ? SPEAKERS_FROM : 1.0;

    project = require_project(db, job.project_id);
    project.status = "transcribed";
    update_project(tx, project);
    set_transcript_origin(tx, project.id,
                          TranscriptOrigin{.source = "recognition",
                                           .detail = asr_label.empty() ? get_settings().services.asr.provider : asr_label,
                                           .format = std::nullopt,
                                           .cues = static_cast<std::int64_t>(fragments.size()),
                                           .created_at = {}});
    tx.renew(project.id);
    log(job, "ASR completed successfully");
    commit_job(job, tx);
    if (find_speakers) co_await speakers_after_transcript(job, db);
}

}  // namespace sonvero
