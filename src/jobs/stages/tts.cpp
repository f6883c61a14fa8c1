// Speech synthesis stage: one clip per translated segment, through the executor.
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "jobs/adaptive_executor.hpp"
#include "jobs/job_manager.hpp"
#include "providers/selection.hpp"
#include "storage/database.hpp"
#include "storage/write_transaction.hpp"
#include "storage/records.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace sonvero {

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("sonvero.jobs.tts"); }

using Clip = std::pair<std::int64_t, std::string>;

struct SynthesisRun {
    Job* job;
    fs::path segments_dir;
    std::string language;
    std::optional<std::string> job_voice;
    std::string configured_voice;
};

bool non_empty_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0 && !ec;
}

asio::awaitable<std::optional<Clip>> synthesize_segment(const SynthesisRun& run, const Segment* segment) {
    if (segment->translated_text.empty()) co_return std::nullopt;
    const std::string clip_path = (run.segments_dir / (std::to_string(segment->id) + ".wav")).string();

    std::optional<std::string> role;
    if (segment->voice_role && !segment->voice_role->empty())
        role = segment->voice_role;
    else if (run.job_voice && !run.job_voice->empty())
        role = run.job_voice;
    const std::string voice = resolve_tts_voice(std::nullopt, role, run.configured_voice);
    // The OpenAI voice is named whatever runs (the front end reads this line); another
    // provider is named after it.
    const std::string provider_name = tts_provider_name();
    JobManager::log(*run.job, fmt::format("<<<<voice segment_id={} voice_role={} openai_voice={}{}", segment->id,
                                          role.value_or("default"), voice,
                                          provider_name.empty() || provider_name == "openai" ? "" : " provider=" + provider_name));

    auto provider = get_tts_service(std::nullopt, role);
    provider->set_abort_token(JobManager::abort_token(run.job->id));
    co_await provider->synthesize(segment->translated_text, run.language, clip_path);

    if (!non_empty_file(clip_path)) {
        logger()->warn("TTS produced empty/missing file for segment {}", segment->id);
        co_return std::nullopt;
    }
    co_return Clip{segment->id, clip_path};
}

// A language the synthesiser cannot speak at all fails the job once, with the provider's own
// message, rather than every clip with a summary. A provider name that selects nothing is left
// to the clips, which report it one by one.
asio::awaitable<void> check_language(Job& job, std::string language) {
    std::unique_ptr<BaseTTSService> provider;
    try {
        provider = get_tts_service();
    } catch (const std::invalid_argument&) {
        co_return;
    }
    provider->set_abort_token(JobManager::abort_token(job.id));
    co_await provider->check_language(std::move(language));
}

asio::awaitable<void> on_progress(Job& job, Session& db, int completed, int total) {
    job.progress = static_cast<double>(completed) / static_cast<double>(total);
    logger()->info("TTS progress: {}/{} = {:.1f}%", completed, total, job.progress * 100.0);
    co_await JobManager::save_job(job, db);
}

}  // namespace

boost::asio::awaitable<void> JobManager::process_tts(Job& job, Session& db) {
    logger()->info("Processing TTS job {} for project {}", job.id, job.project_id);
    const JobParams params = get_job_params(job.id);
    auto loaded = get_project(db, job.project_id);
    if (!loaded) throw std::runtime_error("Project " + std::to_string(job.project_id) + " not found");
    const Project project = *loaded;
    std::vector<Segment> all = list_segments(db, project.id);
    const auto dirs = ensure_project_dirs(project, project.target_language);

    std::vector<const Segment*> chosen;
    // 0 names no segment, as at job creation.
    if (job.segment_id && *job.segment_id != 0) {
        for (const Segment& s : all)
            if (s.id == *job.segment_id) chosen.push_back(&s);
    } else if (params.force) {
        for (const Segment& s : all)
            if (!s.translated_text.empty()) chosen.push_back(&s);
        logger()->info("Force regeneration: processing all {} translated segments", chosen.size());
    } else {
        for (const Segment& s : all)
            if (!s.translated_text.empty() && (!s.audio_path || s.audio_path->empty())) chosen.push_back(&s);
    }

    if (chosen.empty()) {
        log(job, "All segments already have audio - nothing to do");
        job.progress = 1.0;
        co_await save_job(job, db);
        co_return;
    }
    const std::size_t total = chosen.size();

    co_await check_language(job, project.target_language);

    const int concurrency = settings().services.tts.concurrency;
    co_await save_job(job, db);
    AdaptiveConcurrencyExecutor executor(concurrency, 1);
    std::unordered_map<std::int64_t, const Segment*> by_id;
    for (const Segment& s : all) by_id[s.id] = &s;

    const SynthesisRun run{&job, fs::path(dirs.at("segments")), project.target_language, params.voice,
                           settings().services.tts.openai_voice};
    std::function<asio::awaitable<std::optional<Clip>>(const Segment*)> task = [&run](const Segment* s) {
        return synthesize_segment(run, s);
    };
    AdaptiveConcurrencyExecutor::RateLimitTest rate_limited = is_rate_limit_error;
    AdaptiveConcurrencyExecutor::CancelCheck cancelled = [id = job.id] { return is_cancelled(id); };
    AdaptiveConcurrencyExecutor::ProgressCallback progress = [&job, &db](int completed, int total_count) {
        return on_progress(job, db, completed, total_count);
    };
    auto results = co_await executor.execute_all(std::move(chosen), std::move(task), std::move(rate_limited),
                                                 std::move(cancelled), std::move(progress));

    if (is_cancelled(job.id)) {
        co_await begin_write(db);
        WriteTransaction tx(db);
        clear_segments_processing_status(db, project.id);
        commit_job(job, db);
        co_return;
    }

    if (executor.concurrency() < concurrency)
        log(job, fmt::format("Concurrency was reduced to {} due to rate limits", executor.concurrency()));

    int success = 0;
    int edited = 0;
    {
        co_await begin_write(db);
        WriteTransaction tx(db);
        for (const auto& result : results) {
            if (!result || !*result) continue;
            const Clip& clip = **result;
            auto it = by_id.find(clip.first);
            if (clip.second.empty() || it == by_id.end()) continue;
            // Re-read in this transaction: a row whose text or voice was edited over HTTP while
            // its clip was made keeps the edit, gets no clip of the old text, and waits for the
            // next run.
            auto fresh = get_segment(db, clip.first);
            if (!fresh) continue;
            if (fresh->translated_text != it->second->translated_text || fresh->voice_role != it->second->voice_role) {
                log(job, fmt::format("Segment {} was edited during speech synthesis; left for the next run", fresh->id));
                ++edited;
                if (fresh->audio_path != clip.second) {
                    std::error_code ignored;
                    fs::remove(clip.second, ignored);
                }
                continue;
            }
            fresh->audio_path = clip.second;
            fresh->status = "tts_done";
            update_segment(db, *fresh);
            ++success;
        }

        clear_segments_processing_status(db, project.id);
        job.progress = 1.0;
        log(job, fmt::format("Generated TTS for {}/{} segments successfully", success, total));
        commit_job(job, db);
    }

    if (success == 0 && edited == 0)
        throw std::runtime_error(fmt::format("All {} TTS requests failed. Check server logs for details.", total));

    co_await begin_write(db);
    WriteTransaction tx(db);
    auto current = get_project(db, project.id);
    if (current) {
        current->status = "tts_done";
        update_project(db, *current);
    }
    log(job, "TTS completed successfully");
    commit_job(job, db);
}

}  // namespace sonvero
