// Speech synthesis stage: one clip per translated segment, through the executor, then each
// clip fitted to its time slot (jobs/timing_fit.hpp).
//
// Two passes. The first synthesises every clip into an owned temporary file and measures it;
// a whole-project run then chooses the project's base rate from those lengths (even pace).
// The second fits each clip at that base rate and puts it in place. Rows are written in one
// transaction at the end, as before.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unordered_set>

#include <fcntl.h>
#include <memory>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "history/edit_history.hpp"
#include "jobs/adaptive_executor.hpp"
#include "jobs/job_manager.hpp"
#include "speakers/recast.hpp"
#include "storage/speaker_records.hpp"
#include "jobs/timing_fit.hpp"
#include "media/loudness.hpp"
#include "media/pcm_audio.hpp"
#include "media/probe.hpp"
#include "providers/espeak/espeak_tts.hpp"
#include "providers/selection.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/temp_file.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace sonvero {

namespace {

std::shared_ptr<spdlog::logger> tts_stage_log() { return get_logger("sonvero.jobs.tts"); }

struct SynthesisRun {
    Job* job;
    fs::path segments_dir;
    std::string language;
    std::string source_language;
    std::optional<std::string> job_voice;
    std::string configured_voice;
    TimingFitConfig fit;
    SpeakerRoles speaker_roles{};  // the voice roles of the project's speakers
    std::unordered_map<std::int64_t, FitSlot> slots{};
    RateCalibration calibration{};
    std::string calibration_key{};
    double base_rate = 1.0;
    BaseTranslationService* shortener = nullptr;  // null: no re-translation
};

// A clip of the first pass, waiting for its fit.
struct Draft {
    const Segment* segment = nullptr;
    std::optional<std::string> role;
    std::shared_ptr<TempFile> file;
    std::shared_ptr<BaseTTSService> provider;  // the same voice speaks the clip again if it must
    double rate = 1.0;                  // asked of the synthesiser
    std::optional<double> needed;       // speed-up its trimmed length needs; nothing: not measurable
};

// A finished clip: hidden in `file` until its row is written, then at `path`.
struct Clip {
    std::int64_t segment_id = 0;
    std::shared_ptr<TempFile> file;
    std::string path;
    std::optional<std::string> new_text;  // a shorter translation the fit asked for
    std::optional<FitRecord> record;
};

bool non_empty_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0 && !ec;
}

std::optional<std::string> role_of(const SynthesisRun& run, const Segment& segment) {
    if (segment.voice_role && !segment.voice_role->empty()) return segment.voice_role;
    if (auto cast = speaker_role(run.speaker_roles, segment.speaker); cast && !cast->empty()) return cast;
    if (run.job_voice && !run.job_voice->empty()) return run.job_voice;
    return std::nullopt;
}

std::unique_ptr<BaseTTSService> provider_for(const SynthesisRun& run, const std::optional<std::string>& role) {
    auto provider = get_tts_service(std::nullopt, role);
    provider->set_abort_token(JobManager::abort_token(run.job->id));
    return provider;
}

// A WAV clip brought to the clips' loudness; another format (a hosted engine's MP3) is left as
// it came.
void normalise_clip_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto audio = parse_wav(bytes);
    if (!audio) return;
    if (normalise_loudness(*audio) != 0.0) write_file_replacing(path, encode_wav(*audio));
}

// Synthesises into a hidden file beside the clips, named so that the start-up sweep finds it
// when a crash leaves it; rate 1 is the provider's plain call.
asio::awaitable<std::shared_ptr<TempFile>> synthesize_to_temp(const SynthesisRun& run, BaseTTSService& provider,
                                                              std::int64_t segment_id, std::string text,
                                                              double rate) {
    fs::create_directories(run.segments_dir);
    auto file = std::make_shared<TempFile>(TempFile::beside(run.segments_dir, std::to_string(segment_id), ".wav"));
    if (rate == 1.0)
        co_await provider.synthesize(std::move(text), run.language, file->string());
    else
        co_await provider.synthesize_at_rate(std::move(text), run.language, file->string(), rate);
    // Every engine's clips at one loudness, so that voices of different engines sit together.
    co_await offload([&] { normalise_clip_file(file->path()); });
    co_return file;
}

// Gives the clip its own name in the segments directory: a clip is never written over, so a
// row, an undo step or a workspace that names a clip always hears the clip made for it.
std::string publish_clip(const fs::path& dir, std::int64_t segment_id, TempFile& file) {
    const std::string stem = file.path().stem().string();
    const std::string tag = stem.substr(stem.rfind('.') + 1);
    for (int n = 0;; ++n) {
        const fs::path target =
            dir / (std::to_string(segment_id) + "_" + tag + (n ? "-" + std::to_string(n) : std::string()) + ".wav");
        if (::renameat2(AT_FDCWD, file.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            file.release();
            return target.string();
        }
        if (errno != EEXIST) throw std::runtime_error("Cannot write " + target.string() + ": " + std::strerror(errno));
    }
}

asio::awaitable<void> sweep_clips(Session& db, std::int64_t project_id, fs::path segments_dir) {
    // Compared as absolute paths: a row may name a clip relative to the working directory.
    const auto key = [](const std::string& path) {
        std::error_code ec;
        return fs::absolute(path, ec).lexically_normal().string();
    };
    std::unordered_set<std::string> named;
    try {
        for (const Segment& s : list_segments(db, project_id))
            if (s.audio_path) named.insert(key(*s.audio_path));
        for (const auto& path : clip_paths_in_history(db, project_id)) named.insert(key(path));
    } catch (const std::exception& e) {
        tts_stage_log()->warn("Project {}: clips not swept: {}", project_id, e.what());
        co_return;
    }
    const std::size_t removed = co_await offload([&] {
        std::size_t n = 0;
        std::error_code ec;
        std::vector<fs::path> unnamed;
        for (fs::directory_iterator it(segments_dir, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& p = it->path();
            const std::string name = p.filename().string();
            if (name.starts_with('.') || p.extension() != ".wav" || named.contains(key(p.string()))) continue;
            unnamed.push_back(p);
        }
        for (const fs::path& p : unnamed) {
            std::error_code ignored;
            if (fs::remove(p, ignored)) ++n;
        }
        return n;
    });
    if (removed > 0) tts_stage_log()->info("Project {}: removed {} clip(s) nothing names", project_id, removed);
}

asio::awaitable<std::optional<PcmAudio>> read_clip(std::shared_ptr<TempFile> file) {
    co_return co_await offload([&]() -> std::optional<PcmAudio> {
        try {
            return read_wav_file(file->path());
        } catch (const std::exception& e) {
            tts_stage_log()->warn("Cannot measure clip {}: {}", file->string(), e.what());
            return std::nullopt;
        }
    });
}

// "openai_voice=alloy", "engine=espeak-ng voice=roa/es variant=m3 pitch=40", "engine=flite voice=slt",
// "provider=mock".
asio::awaitable<std::string> voice_description(const SynthesisRun& run, BaseTTSService& provider,
                                               const std::optional<std::string>& role) {
    if (auto described = co_await provider.voice_description(run.language)) co_return std::move(*described);
    const std::string provider_name = tts_provider_name();
    if (provider_name.empty() || provider_name == "openai")
        co_return "openai_voice=" + resolve_tts_voice(std::nullopt, role, run.configured_voice);
    co_return "provider=" + provider_name;
}

asio::awaitable<std::optional<Draft>> first_pass(SynthesisRun& run, const Segment* segment) {
    if (segment->translated_text.empty()) co_return std::nullopt;
    Draft draft;
    draft.segment = segment;
    draft.role = role_of(run, *segment);
    std::shared_ptr<BaseTTSService> provider = provider_for(run, draft.role);
    // The front end reads this line: it names the voice that really speaks.
    const std::string described = co_await voice_description(run, *provider, draft.role);
    JobManager::log(*run.job, fmt::format("<<<<voice segment_id={} voice_role={} {}", segment->id,
                                          draft.role.value_or("default"), described));

    draft.provider = provider;
    draft.rate = run.fit.enabled && provider->max_rate() > 1.0 ? std::min(run.base_rate, provider->max_rate()) : 1.0;
    draft.file = co_await synthesize_to_temp(run, *provider, segment->id, segment->translated_text, draft.rate);
    if (!non_empty_file(draft.file->path())) {
        tts_stage_log()->warn("TTS produced empty/missing file for segment {}", segment->id);
        co_return std::nullopt;
    }
    if (run.fit.enabled) {
        if (auto audio = co_await read_clip(draft.file)) {
            const double trimmed = co_await offload([&] { return trim_silence(*audio).seconds(); });
            const double window = run.slots.at(segment->id).window();
            draft.needed = window > 0.0 ? trimmed / window : 1e9;
        }
    }
    co_return draft;
}


asio::awaitable<std::optional<Clip>> second_pass(SynthesisRun& run, Draft draft) {
    const Segment& segment = *draft.segment;
    Clip clip;
    clip.segment_id = segment.id;

    // Read again rather than kept from the first pass: every clip's samples held between the
    // passes would grow with the project.
    std::optional<PcmAudio> first;
    if (run.fit.enabled && draft.needed) first = co_await read_clip(draft.file);
    if (!first) {
        if (run.fit.enabled)
            JobManager::log(*run.job, fmt::format("Timing segment_id={}: the clip cannot be measured; left as it is",
                                                  segment.id));
        clip.file = draft.file;
        FitRecord record;
        record.decision = "unfitted";
        clip.record = record;
        co_return clip;
    }

    std::shared_ptr<BaseTTSService> provider = draft.provider;
    ClipFit fit;
    fit.segment_id = segment.id;
    fit.language = run.calibration_key;
    fit.slot = run.slots.at(segment.id);
    fit.base_rate = run.base_rate;
    fit.first_rate = draft.rate;
    fit.max_rate = provider->max_rate();
    fit.config = &run.fit;
    fit.calibration = &run.calibration;
    BaseTTSService* tts = provider.get();
    fit.synthesize = [&run, tts, id = segment.id](std::string text, double rate) -> asio::awaitable<PcmAudio> {
        auto file = co_await synthesize_to_temp(run, *tts, id, std::move(text), rate);
        co_return co_await offload([&] { return read_wav_file(file->path()); });
    };
    if (run.shortener) {
        fit.shorten = [&run, &segment](int max_chars) -> asio::awaitable<std::optional<std::string>> {
            std::string text = co_await run.shortener->translate(segment.original_text, run.source_language,
                                                                 run.language, max_chars);
            co_return text;
        };
    }
    fit.log = [job = run.job](const std::string& line) { JobManager::log(*job, line); };

    FitResult result = co_await fit_clip(std::move(fit), segment.translated_text, std::move(*first));
    if (result.record.decision == "kept" && result.record.tempo == 1.0) {
        clip.file = draft.file;
    } else {
        auto fitted = std::make_shared<TempFile>(TempFile::beside(run.segments_dir, std::to_string(segment.id), ".wav"));
        co_await offload([&] { write_file_replacing(fitted->path(), encode_wav(result.audio)); });
        clip.file = std::move(fitted);
    }
    if (result.text != segment.translated_text) clip.new_text = std::move(result.text);
    clip.record = std::move(result.record);
    co_return clip;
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

// The translator that can be asked for shorter text, when the fit may use one.
std::unique_ptr<BaseTranslationService> shortening_translator(Job& job, const TimingFitConfig& fit) {
    if (!fit.enabled || !fit.shorten_with_translator || fit.max_rounds < 1) return nullptr;
    try {
        auto translator = get_translation_service();
        if (!translator->can_shorten()) return nullptr;
        translator->set_abort_token(JobManager::abort_token(job.id));
        return translator;
    } catch (const std::exception& e) {
        tts_stage_log()->info("No translator for shorter translations: {}", e.what());
        return nullptr;
    }
}

asio::awaitable<void> on_progress(Job& job, Session& db, int completed, int total, double from, double span) {
    job.progress = from + span * static_cast<double>(completed) / static_cast<double>(total);
    tts_stage_log()->info("TTS progress: {}/{} = {:.1f}%", completed, total, job.progress * 100.0);
    co_await JobManager::save_progress(job, db, completed == total);
}

}  // namespace

boost::asio::awaitable<void> JobManager::process_tts(Job& job, Session& db) {
    tts_stage_log()->info("Processing TTS job {} for project {}", job.id, job.project_id);
    const JobParams params = get_job_params(job.id);
    auto loaded = get_project(db, job.project_id);
    if (!loaded) throw std::runtime_error("Project " + std::to_string(job.project_id) + " not found");
    const Project project = *loaded;
    std::vector<Segment> all = list_segments(db, project.id);
    const auto dirs = ensure_project_dirs(project, project.target_language);

    std::vector<const Segment*> chosen;
    std::size_t translated = 0;
    for (const Segment& s : all)
        if (!s.translated_text.empty()) ++translated;
    // 0 names no segment, as at job creation.
    if (job.segment_id && *job.segment_id != 0) {
        for (const Segment& s : all)
            if (s.id == *job.segment_id) chosen.push_back(&s);
    } else if (params.force) {
        for (const Segment& s : all)
            if (!s.translated_text.empty()) chosen.push_back(&s);
        tts_stage_log()->info("Force regeneration: processing all {} translated segments", chosen.size());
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
    const bool whole_project = !(job.segment_id && *job.segment_id != 0) && total == translated;

    co_await check_language(job, project.target_language);

    const fs::path language_dir(dirs.at("language_dir"));
    TimingFile timing = co_await offload([&] { return TimingFile::load(language_dir); });
    SynthesisRun run{.job = &job,
                     .segments_dir = fs::path(dirs.at("segments")),
                     .language = project.target_language,
                     .source_language = project.source_language,
                     .job_voice = params.voice,
                     .configured_voice = settings().services.tts.openai_voice,
                     .fit = settings().services.tts.fit};
    for (const auto& sp : list_speakers(db, project.id)) run.speaker_roles[sp.label] = sp.voice_role;
    // Measured whether or not the fit is on: the timing report shows what the clips do.
    if (auto seconds = co_await probe_duration(project.video_path, abort_token(job.id))) timing.video_seconds = seconds;
    run.slots = fit_slots(all, timing.video_seconds, run.fit);
    if (run.fit.enabled) {
        run.calibration_key = (tts_provider_name().empty() ? "tts" : tts_provider_name()) + ":" + project.target_language;
        for (const auto& [key, factor] : timing.calibration) run.calibration.set(key, factor);
        // A partial run keeps the pace the whole project was given.
        run.base_rate = run.fit.even_pace && !whole_project ? timing.base_rate : 1.0;
    }
    auto shortener = shortening_translator(job, run.fit);
    run.shortener = shortener.get();

    const int concurrency = settings().services.tts.concurrency;
    co_await save_job(job, db);
    AdaptiveConcurrencyExecutor executor(concurrency, 1, 2.0, retry_limits());
    std::unordered_map<std::int64_t, const Segment*> by_id;
    for (const Segment& s : all) by_id[s.id] = &s;

    const double first_span = run.fit.enabled ? 0.9 : 1.0;
    std::function<asio::awaitable<std::optional<Draft>>(const Segment*)> first_task = [&run](const Segment* s) {
        return first_pass(run, s);
    };
    AdaptiveConcurrencyExecutor::ProgressCallback first_progress = [&job, &db, first_span](int done, int count) {
        return on_progress(job, db, done, count, 0.0, first_span);
    };
    auto drafts = co_await executor.execute_all(std::move(chosen), std::move(first_task), is_rate_limit_error,
                                                [id = job.id] { return is_cancelled(id); }, std::move(first_progress));

    std::vector<Draft> ready;
    for (auto& d : drafts)
        if (d && *d) ready.push_back(std::move(**d));

    if (run.fit.enabled && run.fit.even_pace && whole_project && !is_cancelled(job.id)) {
        std::vector<double> needed;
        for (const Draft& d : ready)
            if (d.needed) needed.push_back(*d.needed);
        run.base_rate = choose_base_rate(needed);
        std::size_t over = 0;
        for (double n : needed)
            if (n > 1.0) ++over;
        if (run.base_rate > 1.0)
            log(job, fmt::format("Even pace: {} of {} clips would need their own speed-up; the project's base rate "
                                 "is x{:.2f}",
                                 over, needed.size(), run.base_rate));
        else if (over > 0)
            log(job, fmt::format("Even pace: {} of {} clips need their own speed-up; the base rate stays x1.00",
                                 over, needed.size()));
    }

    std::vector<std::optional<std::optional<Clip>>> results;
    if (!is_cancelled(job.id)) {
        std::function<asio::awaitable<std::optional<Clip>>(Draft)> second_task = [&run](Draft d) {
            return second_pass(run, std::move(d));
        };
        AdaptiveConcurrencyExecutor::ProgressCallback second_progress = [&job, &db, first_span](int done, int count) {
            return on_progress(job, db, done, count, first_span, 1.0 - first_span);
        };
        results = co_await executor.execute_all(std::move(ready), std::move(second_task), is_rate_limit_error,
                                                [id = job.id] { return is_cancelled(id); }, std::move(second_progress));
    }

    if (is_cancelled(job.id)) {
        co_await begin_write(db);
        WriteTransaction tx(db);
        clear_segments_processing_status(tx, project.id);
        commit_job(job, tx);
        co_return;
    }

    if (executor.concurrency() < concurrency)
        log(job, fmt::format("Concurrency was reduced to {} due to rate limits", executor.concurrency()));
    if (executor.given_up() > 0)
        log(job, fmt::format("{} request(s) were still refused for rate limits after retrying; gave up on them",
                             executor.given_up()));

    int success = 0;
    int edited = 0;
    std::vector<Clip> committed;
    {
        co_await begin_write(db);
        WriteTransaction tx(db);
        // Before a file is published: clips for a language or segments that are gone are not.
        check_state(job, db);
        FilesUntilKept published;  // clips whose rows the commit below has not written yet
        std::vector<std::pair<Segment, Clip*>> updates;
        SpeakerRoles roles_now;  // a recast while the clips were made leaves its segments for the next run
        for (const auto& sp : list_speakers(db, project.id)) roles_now[sp.label] = sp.voice_role;
        for (auto& result : results) {
            if (!result || !*result) continue;
            Clip& clip = **result;
            auto it = by_id.find(clip.segment_id);
            if (!clip.file || it == by_id.end()) continue;
            // Re-read in this transaction: a row whose text or voice was edited over HTTP while
            // its clip was made keeps the edit, gets no clip of the old text, and waits for the
            // next run (the clip, never published, goes with the run).
            auto fresh = get_segment(db, clip.segment_id);
            if (!fresh) continue;
            if (fresh->translated_text != it->second->translated_text || fresh->voice_role != it->second->voice_role ||
                speaker_role(roles_now, fresh->speaker) != speaker_role(run.speaker_roles, it->second->speaker)) {
                log(job, fmt::format("Segment {} was edited during speech synthesis; left for the next run", fresh->id));
                ++edited;
                continue;
            }
            clip.path = publish_clip(run.segments_dir, clip.segment_id, *clip.file);
            published.add(clip.path);
            updates.emplace_back(std::move(*fresh), &clip);
        }

        // Shorter translations are an edit the user can undo, recorded after every other clip
        // is in place: its "before" holds the old text without a clip (the clip speaks the new
        // text), its "after" the new text with its clip.
        nlohmann::ordered_json shortened_ids = nlohmann::ordered_json::array();
        for (auto& [row, clip] : updates) {
            if (clip->new_text) {
                shortened_ids.push_back(row.id);
                row.audio_path.reset();
            } else {
                row.audio_path = clip->path;
                row.status = "tts_done";
            }
            update_segment(tx, row);
            committed.push_back(*clip);
            ++success;
        }
        if (!shortened_ids.empty()) {
            EditHistoryService history(db);
            const std::string before = history.get_segments_snapshot(project.id);
            for (auto& [row, clip] : updates) {
                if (!clip->new_text) continue;
                row.translated_text = *clip->new_text;
                row.audio_path = clip->path;
                row.status = "tts_done";
                update_segment(tx, row);
            }
            nlohmann::ordered_json data;
            data["segment_ids"] = shortened_ids;
            history.record_edit(tx, project.id, "shorten_translation", data, before, history.get_segments_snapshot(project.id));
            log(job, fmt::format("Shortened the translation of {} segment(s) to fit their time slots (undo restores "
                                 "the previous text)",
                                 shortened_ids.size()));
        }

        clear_segments_processing_status(tx, project.id);
        job.progress = 1.0;
        log(job, fmt::format("Generated TTS for {}/{} segments successfully", success, total));
        commit_job(job, tx);
        published.keep();
    }
    // Clips that neither a row nor an undo step names any more (replaced now, or kept for a
    // history entry that has since been pruned).
    if (!committed.empty()) co_await sweep_clips(db, project.id, run.segments_dir);

    {
        std::size_t fitted = 0;
        for (const Clip& clip : committed) {
            if (!clip.record) continue;
            timing.clips[clip.segment_id] = *clip.record;
            if (clip.record->decision != "overrun" && clip.record->decision != "unfitted") ++fitted;
        }
        std::erase_if(timing.clips, [&by_id](const auto& entry) { return !by_id.contains(entry.first); });
        if (whole_project && run.fit.enabled) timing.base_rate = run.base_rate;
        for (const auto& [key, factor] : run.calibration.factors()) timing.calibration[key] = factor;
        try {
            co_await offload([&] { timing.save(language_dir); });
        } catch (const std::exception& e) {
            tts_stage_log()->error("Cannot save the timing decisions: {}", e.what());
        }
        if (run.fit.enabled)
            log(job, fmt::format("Timing fit: {} of {} clips fit their time slots", fitted, committed.size()));
    }

    if (success == 0 && edited == 0)
        throw std::runtime_error(fmt::format("All {} TTS requests failed. Check server logs for details.", total));

    co_await begin_write(db);
    WriteTransaction tx(db);
    auto current = get_project(db, project.id);
    if (current) {
        current->status = "tts_done";
        update_project(tx, *current);
    }
    log(job, "TTS completed successfully");
    commit_job(job, tx);
}

}  // namespace sonvero
