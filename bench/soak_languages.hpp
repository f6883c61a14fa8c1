#pragma once
// The soak's language projects: a driver per project switches its target language while its
// translation and speech jobs wait or run, and now and then asks for the recognition again.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "soak_checks.hpp"
#include "soak_client.hpp"

namespace soak {

const std::vector<std::string> kLanguages = {"zh", "es", "fr", "de"};

// What the language drivers did, for the report.
struct LanguageWork {
    std::atomic<long> switches{0}, switches_mid_job{0}, asr_reruns{0}, retags{0}, retag_failures{0}, edits{0};
    std::atomic<long> calm_rounds{0};    // whose jobs were let finish before the next switch
    std::atomic<long> edits_checked{0};  // translation edits looked for on the return to their language
    // Re-runs asked for while other languages' saved workspaces held translations, or clips lay on the disk.
    std::atomic<long> asr_over_translations{0}, asr_over_clips{0};
};

// A language project and what its driver knows of it.
struct LanguageProject {
    LanguageState state;
    std::int64_t asr_job = 0;                // a recognition re-run asked for and not yet seen to end
    std::set<std::string> clips_before_asr;  // the clips on the disk when it was asked for
    // Per language, the translations typed in since its originals were last tagged: they must
    // be there again when the project comes back to the language.
    std::map<std::string, std::map<std::int64_t, std::string>> edits;
};

// Every clip file in a segments directory of the project.
inline std::set<std::string> clips_on_disk(const fs::path& project_dir) {
    std::set<std::string> clips;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(project_dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".wav" && it->path().parent_path().filename() == "segments")
            clips.insert(it->path().string());
    return clips;
}

// Translations in the workspaces saved for the project's languages.
inline long saved_translations(const fs::path& project_dir) {
    long n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(project_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path() / "workspace.json");
        if (!in) continue;
        const json doc = json::parse(in, nullptr, false);
        if (!doc.is_object() || !doc.contains("segments") || !doc["segments"].is_array()) continue;
        for (const auto& entry : doc["segments"])
            if (entry.is_object() && entry.value("translated_text", "") != "") ++n;
    }
    return n;
}

// Once the re-run has ended: when none of the tagged originals is left, the project works on a
// new generation of segments, and nothing of the old one may show again.
inline void settle_asr(Client& c, LanguageProject& lp) {
    auto job = try_get(c, "/api/v1/jobs/" + std::to_string(lp.asr_job));
    if (!job || !final_status(job->at("status").get<std::string>())) return;
    auto rows = try_get(c, segments_of(lp.state.project));
    if (!rows) return;
    bool replaced = true;
    for (const auto& row : *rows)
        if (parse_tag(row.at("original_text").get<std::string>())) replaced = false;
    if (replaced) {
        ++lp.state.gen;
        lp.state.old_clips.insert(lp.clips_before_asr.begin(), lp.clips_before_asr.end());
        lp.edits.clear();
    }
    lp.asr_job = 0;
    lp.clips_before_asr.clear();
}

// Drops the jobs that have ended from `open`.
inline void forget_ended(Client& c, std::map<std::int64_t, std::string>& open) {
    for (auto it = open.begin(); it != open.end();) {
        auto job = try_get(c, "/api/v1/jobs/" + std::to_string(it->first));
        it = job && final_status(job->at("status").get<std::string>()) ? open.erase(it) : std::next(it);
    }
}

inline void wait_ended(Client& c, std::map<std::int64_t, std::string>& open, const std::atomic<bool>& stop) {
    for (forget_ended(c, open); !open.empty() && !stop.load(); forget_ended(c, open))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Switches the project between languages while its translation and speech jobs run, tagging
// the originals for each language before its jobs start, and every few rounds asks for the
// recognition again behind them. Checks the rows before and after every switch, and once the
// jobs of the language it left have ended.
inline void drive_languages(Client& c, LanguageProject& lp, const std::atomic<bool>& stop, Findings& f,
                            LanguageWork& work, std::atomic<long>& jobs_created) {
    LanguageState& s = lp.state;
    const std::string project = "/api/v1/projects/" + std::to_string(s.project);
    std::mt19937 rng(static_cast<unsigned>(s.project) * 31u + 5u);
    std::map<std::int64_t, std::string> open;  // its jobs not seen to end, with the language each was made for
    std::string out;
    const auto pause = [&rng] { std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 350)); };
    bool quick = false;  // the next switch follows the start of the jobs at once
    for (int round = 1; !stop.load(); ++round) {
        forget_ended(c, open);
        if (lp.asr_job) settle_asr(c, lp);
        // Never back into a language while a job made for it may still run: it would rightly
        // write what it translated from the originals of the language in between.
        std::vector<std::string> candidates;
        for (const auto& language : kLanguages) {
            bool blocked = language == s.language;
            for (const auto& [id, made_for] : open) blocked = blocked || made_for == language;
            if (!blocked) candidates.push_back(language);
        }
        auto rows = try_get(c, segments_of(s.project));
        if (candidates.empty() || !rows) {
            pause();
            continue;
        }
        const std::string next = candidates[rng() % candidates.size()];
        check_language_rows(*rows, s, f, "before a switch");
        if (!quick && !lp.asr_job && !rows->empty()) {
            for (int k = 0; k < 2; ++k) {
                const std::size_t i = rng() % rows->size();
                const auto id = (*rows)[i].at("id").get<std::int64_t>();
                const std::string text = tagged_edit(s.language, s.gen, i);
                if (c.call("PUT", "/api/v1/segments/" + std::to_string(id), json{{"translated_text", text}}.dump(),
                           out) == 200) {
                    lp.edits[s.language][id] = text;
                    ++work.edits;
                }
            }
        }

        const bool busy = lp.asr_job != 0 || !open.empty();
        if (c.call("PUT", project, json{{"target_language", next}}.dump(), out) != 200) continue;
        ++work.switches;
        if (busy) ++work.switches_mid_job;
        s.language = next;
        rows = try_get(c, segments_of(s.project));
        if (!rows) continue;
        check_language_rows(*rows, s, f, "after a switch");
        if (lp.asr_job) {
            // The segments may be on their way out: no edits, tags or jobs until they are settled.
            pause();
            continue;
        }
        check_saved_workspaces(*rows, s, f);
        work.edits_checked += static_cast<long>(lp.edits[next].size());
        for (const auto& [id, text] : lp.edits[next]) {
            const auto row = std::find_if(rows->begin(), rows->end(),
                                          [id = id](const json& r) { return r.at("id").get<std::int64_t>() == id; });
            if (row == rows->end() || row->at("translated_text").get<std::string>() != text)
                f.note(f.edits_lost, std::to_string(s.project) + "/" + text,
                       "project " + std::to_string(s.project) + " back in " + next + ": segment " + std::to_string(id) +
                           " lost its translation edit \"" + text + "\"");
        }
        // The jobs of the language left must drop their results. Whatever they wrote shows now,
        // before new originals take every translation away.
        wait_ended(c, open, stop);
        rows = try_get(c, segments_of(s.project));
        if (!rows) continue;
        check_language_rows(*rows, s, f, "once the jobs of the language left had ended");
        if (rows->empty()) {
            if (auto id = start_job(c, "asr", s.project)) {
                lp.asr_job = id;
                ++jobs_created;
            }
            continue;
        }

        // Every original says which language and segments a translation of it is for.
        json updates = json::array();
        for (std::size_t i = 0; i < rows->size(); ++i)
            updates.push_back(
                json{{"segment_id", (*rows)[i].at("id")}, {"original_text", tagged_original(next, s.gen, i)}});
        if (c.call("POST", "/api/v1/segments/batch-update-original", json{{"updates", updates}}.dump(), out) != 200) {
            ++work.retag_failures;
            continue;
        }
        ++work.retags;
        lp.edits[next].clear();  // the new originals took their translations
        for (const char* kind : {"translate", "tts"})
            if (auto id = start_job(c, kind, s.project)) {
                open[id] = next;
                ++jobs_created;
            }
        // Now and then the jobs finish, so that the workspaces hold clips as well; now and then
        // the next switch comes at once, while the translation is still waiting or running.
        const unsigned mode = rng() % 3;
        quick = mode == 1;
        if (mode == 0) {
            ++work.calm_rounds;
            wait_ended(c, open, stop);
        }
        if (round % 4 == 0) {
            // Queued behind the translation it will replace.
            lp.clips_before_asr = clips_on_disk(s.project_dir);
            const bool over_translations = saved_translations(s.project_dir) > 0;
            if (auto id = start_job(c, "asr", s.project)) {
                lp.asr_job = id;
                ++work.asr_reruns;
                if (over_translations) ++work.asr_over_translations;
                if (!lp.clips_before_asr.empty()) ++work.asr_over_clips;
                ++jobs_created;
            }
        }
        if (!quick) pause();
    }
}

}  // namespace soak
