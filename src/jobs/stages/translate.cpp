// Translation stage: one provider call per transcribed segment, through the executor.
#include <cmath>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "jobs/adaptive_executor.hpp"
#include "jobs/job_manager.hpp"
#include "providers/selection.hpp"
#include "storage/database.hpp"
#include "storage/write_transaction.hpp"
#include "storage/records.hpp"
#include "util/clamp.hpp"
#include "util/log.hpp"

namespace asio = boost::asio;

namespace sonvero {

namespace {

std::shared_ptr<spdlog::logger> translate_stage_log() { return get_logger("sonvero.jobs.translate"); }

using Translation = std::pair<std::int64_t, std::string>;

// Ceiling for one segment's budget, which keeps a stored segment with an absurd length from
// overflowing the cast to int.
constexpr auto MAX_CHAR_BUDGET = static_cast<std::int64_t>(MAX_MEDIA_SECONDS * 15.0);

// About 15 characters of speech per second of segment; 0 (no limit) for a stored segment
// whose times make no sense.
int char_budget(const Segment& segment) {
    // A 4 s segment gets 60 characters; one whose end lies before its start is clamped to 0.
    return static_cast<int>(clamp_to_int64(segment.duration() * 15.0, 0, MAX_CHAR_BUDGET));
}

// Shared by all the calls of one run. The pointers are borrowed: provider and map live in
// process_translate, which waits for the executor before it lets them go.
struct TranslateRun {
    BaseTranslationService* provider;
    std::string source_language;
    std::string target_language;
    std::map<std::int64_t, std::string>* failures;  // why a segment's last try failed
};

// May run more than once for a segment, since the executor retries. The id travels with the text
// so that the result can be matched to its row later.
asio::awaitable<Translation> translate_segment(const TranslateRun& run, const Segment* segment) {
    std::optional<int> budget = char_budget(*segment);
    std::string text;
    try {
        text = co_await run.provider->translate(segment->original_text, run.source_language, run.target_language,
                                                budget);
    } catch (const std::exception& e) {
        (*run.failures)[segment->id] = e.what();
        // The reason is noted, but the error still goes on to the executor, which needs it to tell
        // a rate limit from other failures.
        throw;
    }
    // A success after a failed try clears the old reason, so the map holds just the segments whose
    // last try threw.
    run.failures->erase(segment->id);
    co_return Translation{segment->id, std::move(text)};
}

// One line per reason naming the segments left untranslated, so that none goes unnoticed.
void log_untranslated(Job& job, const std::map<std::string, std::vector<std::int64_t>>& by_reason) {
    // Long lists are cut: 23 ids under one reason show the first 20, then "and 3 more".
    constexpr std::size_t MAX_IDS = 20;
    for (const auto& [reason, ids] : by_reason) {
        std::string list;
        for (std::size_t i = 0; i < ids.size() && i < MAX_IDS; ++i) list += (i ? ", " : "") + std::to_string(ids[i]);
        if (ids.size() > MAX_IDS) list += fmt::format(" and {} more", ids.size() - MAX_IDS);
        JobManager::log(job, fmt::format("Not translated: segment{} {}: {}", ids.size() == 1 ? "" : "s", list, reason));
    }
}

asio::awaitable<void> on_progress(Job& job, Session& db, int completed, int total) {
    // The total is never 0 here, because process_translate returns before the executor starts when
    // nothing is chosen. 3 of 8 gives 0.375, logged as 37.5%.
    job.progress = static_cast<double>(completed) / static_cast<double>(total);
    const std::string percent = fmt::format("{:.1f}%", job.progress * 100.0);
    translate_stage_log()->info("Translation progress: {}/{} = {}, job.id={}", completed, total, percent, job.id);
    // A failed write stops the job (through the executor).
    co_await JobManager::save_progress(job, db, completed == total);
    translate_stage_log()->info("Translation progress committed: {}", percent);
}

// For a cancelled run: the processing marks are cleared and the job saved in one transaction,
// without storing any translation.
asio::awaitable<void> clear_processing_status(Job& job, Session& db) {
    co_await JobManager::begin_write(db);
    WriteTransaction tx(db);
    clear_segments_processing_status(tx, job.project_id);
    JobManager::commit_job(job, tx);
}

}  // namespace

// Selects the segments still waiting, translates them without holding the write lock, then stores
// the results in one transaction and the project's status in a second. When source and target
// language are equal, the text is copied and no provider is called.
boost::asio::awaitable<void> JobManager::process_translate(Job& job, Session& db) {
    translate_stage_log()->info("Processing TRANSLATE job {} for project {}", job.id, job.project_id);
    auto loaded = get_project(db, job.project_id);
    if (!loaded) throw std::runtime_error("Project " + std::to_string(job.project_id) + " not found");
    Project project = *loaded;
    // `chosen`, `by_id` and the executor's items all point into this vector, so it must not grow
    // or be reordered after this. It also keeps the texts as they were sent, for the edit check at
    // the end.
    std::vector<Segment> all = list_segments(db, project.id);

    if (all.empty()) {
        log(job, "No segments to translate");
        co_return;
    }

    auto provider = get_translation_service();
    provider->set_abort_token(abort_token(job.id));
    const int concurrency = settings().services.translation.concurrency;

    // Only "transcribed" rows with text are taken, so a repeated run leaves finished translations
    // alone and picks up what an earlier one left.
    std::vector<Segment*> chosen;
    for (Segment& s : all)
        if (!s.original_text.empty() && s.status == "transcribed") chosen.push_back(&s);

    if (chosen.empty()) {
        log(job, "All segments already translated - nothing to do");
        job.progress = 1.0;
        co_await save_job(job, db);
        co_return;
    }
    const std::size_t n = chosen.size();

    if (project.source_language == project.target_language) {
        log(job, "Source and target language are the same (" + project.source_language +
                     ") - copying original text...");
        co_await begin_write(db);
        WriteTransaction tx(db);
        // Rows as they stand now: the wait for the write lock may have let an edit in.
        std::size_t copied = 0;
        for (std::size_t i = 0; i < n; ++i) {
            auto fresh = get_segment(db, chosen[i]->id);
            if (!fresh || fresh->status != "transcribed" || fresh->original_text.empty()) continue;
            fresh->translated_text = fresh->original_text;
            fresh->status = "translated";
            update_segment(tx, *fresh);
            ++copied;
            job.progress = static_cast<double>(i + 1) / static_cast<double>(n);
        }
        // Read again for the same reason as the segments: writing back the copy from the job's
        // start would undo project edits made since.
        Project current = require_project(db, project.id);
        current.status = "translated";
        update_project(tx, current);
        log(job, fmt::format("Copied {} segments (no translation needed)", copied));
        commit_job(job, tx);
        co_return;
    }

    // A pair the provider cannot translate fails the job here, with the provider's reason.
    co_await provider->prepare(project.source_language, project.target_language);
    log(job, fmt::format("Translating {} segments (concurrency: {})...", n, concurrency));
    if (const std::string label = translation_provider_label(); !label.empty())
        log(job, fmt::format("Translating with {} ({} to {})", label, project.source_language,
                             project.target_language));
    // Puts the log lines in place before the long wait for the provider.
    co_await save_job(job, db);

    AdaptiveConcurrencyExecutor executor(concurrency, 1, 2.0, retry_limits());
    // Leads from a result's id to the segment as it was when the run began.
    std::unordered_map<std::int64_t, Segment*> by_id;
    for (Segment& s : all) by_id[s.id] = &s;

    std::map<std::int64_t, std::string> failures;
    const TranslateRun run{provider.get(), project.source_language, project.target_language, &failures};
    // The lambda only starts the coroutine and hands it `run`, which lives in this frame until
    // execute_all has finished; the coroutine itself never depends on the lambda's captures.
    std::function<asio::awaitable<Translation>(const Segment*)> task = [&run](const Segment* s) {
        return translate_segment(run, s);
    };
    AdaptiveConcurrencyExecutor::CancelCheck cancelled = [id = job.id] { return is_cancelled(id); };
    AdaptiveConcurrencyExecutor::ProgressCallback progress = [&job, &db](int completed, int total) {
        return on_progress(job, db, completed, total);
    };
    AdaptiveConcurrencyExecutor::RateLimitTest rate_limited = is_rate_limit_error;
    // A copy in the same order: results[i] is matched to chosen[i] below, so `chosen` must stay as
    // it is.
    std::vector<const Segment*> items(chosen.begin(), chosen.end());
    auto results = co_await executor.execute_all(std::move(items), std::move(task), std::move(rate_limited),
                                                 std::move(cancelled), std::move(progress));

    // Translations that arrived before the cancel are dropped; their segments are chosen again by
    // a later run.
    if (is_cancelled(job.id)) {
        co_await clear_processing_status(job, db);
        co_return;
    }

    if (executor.concurrency() < concurrency)
        log(job, fmt::format("Concurrency was reduced to {} due to rate limits", executor.concurrency()));
    if (executor.given_up() > 0)
        log(job, fmt::format("{} request(s) were still refused for rate limits after retrying; gave up on them",
                             executor.given_up()));

    int success = 0;
    // Counted apart from successes, so that a run whose only results were set aside for edits does
    // not count as failed.
    int edited = 0;
    {
        // Grouped by reason, so that 30 segments refused with the same message give one log line
        // instead of 30.
        std::map<std::string, std::vector<std::int64_t>> untranslated;
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (results[i] && !results[i]->second.empty()) continue;
            auto why = failures.find(chosen[i]->id);
            // A result that is there but empty came back without text. A missing one has either
            // the reason of its last try or, with none recorded, was not attempted.
            untranslated[results[i] ? "the translation came back empty"
                         : why != failures.end() ? why->second
                                                 : "not attempted"]
                .push_back(chosen[i]->id);
        }
        co_await begin_write(db);
        WriteTransaction tx(db);
        for (const auto& result : results) {
            // An empty text would otherwise replace the row's translation and mark it as done.
            if (!result || result->second.empty()) continue;
            auto it = by_id.find(result->first);
            if (it == by_id.end()) continue;
            // Re-read in this transaction: a row whose texts were edited over HTTP while it was
            // being translated keeps the edit and waits for the next run.
            auto fresh = get_segment(db, result->first);
            if (!fresh) continue;
            // Both texts are compared with the copy from the job's start. If the original was
            // corrected meanwhile, the result translates the old wording; if the translation was
            // typed in by hand, it would be overwritten.
            if (fresh->original_text != it->second->original_text ||
                fresh->translated_text != it->second->translated_text) {
                log(job, fmt::format("Segment {} was edited during translation; left for the next run", fresh->id));
                ++edited;
                continue;
            }
            fresh->translated_text = result->second;
            fresh->status = "translated";
            update_segment(tx, *fresh);
            ++success;
        }

        clear_segments_processing_status(tx, project.id);
        // Progress and log lines are set before the commit so that they are stored along with the
        // rows.
        job.progress = 1.0;
        log_untranslated(job, untranslated);
        log(job, fmt::format("Translated {}/{} segments successfully", success, n));
        commit_job(job, tx);
    }

    // Thrown only after the commit above, so the log naming each untranslated segment and its
    // reason is kept with the failed job. One success among many is enough for the job to go on.
    if (success == 0 && edited == 0 && executor.given_up() > 0)
        throw std::runtime_error(fmt::format(
            "All {} translation requests failed: the translation service kept refusing them for rate limits", n));
    if (success == 0 && edited == 0)
        throw std::runtime_error(
            fmt::format("All {} translation requests failed. Check server logs for details.", n));

    // The first transaction ended with its block, so a new one can begin on the same session. The
    // project is read again to keep edits made during the run; if it is gone, only the job is
    // committed.
    co_await begin_write(db);
    WriteTransaction tx(db);
    auto current = get_project(db, project.id);
    if (current) {
        current->status = "translated";
        update_project(tx, *current);
    }
    log(job, "Translation completed successfully");
    commit_job(job, tx);
}

}  // namespace sonvero
