/*
 * Dubs a video by driving the service's jobs one after another and then copying the results to
 * their final place. run_dub checks the options locally, asks the service about the voice and
 * possible blockers, creates and configures the project, and imports subtitles if wanted. It then
 * hands each stage to run_stage, which starts a job and polls it to its end. The interrupt flag is
 * read between polls and between stages. Expected failures are printed and give status 1, while an
 * ApiError, apart from a refused cancel, passes on to the caller.
 */
#include <cctype>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "cli/commands.hpp"
#include "cli/preflight.hpp"
#include "cli/progress.hpp"
#include "util/user_messages.hpp"

namespace sonvero::cli {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Any status not named here keeps run_stage polling.
bool final_status(const std::string& status) {
    return status == "done" || status == "failed" || status == "cancelled";
}

// The name is shown to the user. The endpoint ends the job's URL and is also what run_dub compares
// to give a stage its extras.
struct Stage {
    const char* name;
    const char* endpoint;
};

// Copies through a ".part" file so that an interrupted copy never leaves a half file under
// the final name.
void copy_result(const fs::path& from, const fs::path& to) {
    fs::path part = to;
    // Appended to the whole name, so talk.es.mp4 is first written as talk.es.mp4.part in the same
    // folder. The rename then stays within one file system and replaces the target in one step.
    part += ".part";
    try {
        // Overwriting lets a .part file left by an earlier run be reused.
        fs::copy_file(from, part, fs::copy_options::overwrite_existing);
        fs::rename(part, to);
    } catch (...) {
        std::error_code ec;
        // The error_code form cannot throw, so a failed removal does not hide the copy's own
        // exception, which is passed on below.
        fs::remove(part, ec);
        throw;
    }
}

std::string job_path(std::int64_t id) { return "/api/v1/jobs/" + std::to_string(id); }

// Runs one job to its end, showing its progress. Returns the job's last state; on an
// interruption the job is cancelled first.
Json run_stage(const Client& client, ProgressView& view, const Stage& stage, const Json& body,
               const Interrupt& interrupted) {
    view.begin(stage.name);
    // The reply to the start request is already the job's first state, so the loop can examine it
    // before any polling.
    Json job = client.post(std::string("/api/v1/jobs/") + stage.endpoint, body);
    const std::int64_t id = job.at("id").get<std::int64_t>();
    bool cancel_sent = false;
    // Only a starting value: the deadline is read once cancel_sent is true, and it is set anew at
    // that moment.
    auto cancel_deadline = std::chrono::steady_clock::now();
    while (true) {
        const std::string status = job.at("status").get<std::string>();
        if (final_status(status)) break;
        if (interrupted && !cancel_sent) {
            try {
                job = client.post(job_path(id) + "/cancel", Json::object());
            } catch (const ApiError& e) {
                // job then still holds the older state; the next polls fetch the final one.
                if (e.status != 400) throw;  // 400: it ended meanwhile
            }
            cancel_sent = true;
            cancel_deadline = std::chrono::steady_clock::now() + 20s;
            // Goes back to the top because the reply to the cancel may already show a final
            // status.
            continue;
        }
        // The service gets 20 seconds to wind the job down. After that the loop gives up, and the
        // state returned may still be an unfinished one.
        if (cancel_sent && std::chrono::steady_clock::now() > cancel_deadline) break;
        view.update(job.value("progress", 0.0), job.value("logs", ""));
        // Limits polling to about five requests a second; an interrupt may wait this long, plus
        // the request, before it is noticed.
        std::this_thread::sleep_for(200ms);
        job = client.get(job_path(id));
    }
    view.end(job.at("status").get<std::string>());
    return job;
}

// A key that is missing, null or of another type gives an empty string, so callers need only test
// for empty.
std::string text_of(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The messages of the job's log lines that start with "Warning: ", without the prefix.
std::vector<std::string> job_warnings(const Json& job) {
    std::vector<std::string> out;
    std::istringstream in(text_of(job, "logs"));
    for (std::string line; std::getline(in, line);) {
        // Given a single line, the last message is that line's own.
        const std::string message = last_log_message(line);
        if (message.rfind(WARNING_PREFIX, 0) == 0) out.push_back(message.substr(WARNING_PREFIX.size()));
    }
    return out;
}

bool is_subtitle_file_name(const fs::path& path) {
    std::string ext = path.extension().string();
    // The cast matters: std::tolower is undefined for the negative values a plain char can hold
    // outside ASCII.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".srt" || ext == ".vtt" || ext == ".ass" || ext == ".ssa";
}

// The import's body for the --subtitles value; for "auto", the video's first text stream in
// the source language (any language when it is to be detected).
std::optional<Json> subtitle_source(const Client& client, std::int64_t project_id, const DubOptions& options,
                                    const Output& io) {
    Json body = Json::object();
    // Dereferenced without a test, so the caller must have made sure that --subtitles was given.
    const std::string& value = *options.subtitles;
    if (auto stream = subtitle_stream_of(value)) {
        body["stream"] = *stream;
    } else if (value == "auto") {
        const Json streams = client.get("/api/v1/projects/" + std::to_string(project_id) + "/subtitle-streams");
        for (const auto& s : streams) {
            if (!s.value("text", false)) continue;
            if (options.from && text_of(s, "language_code") != *options.from) continue;
            // The service's own stream index is sent, not the position in this list; the two
            // differ once other streams are counted.
            body["stream"] = s.at("index");
            break;
        }
        if (!body.contains("stream")) {
            std::fprintf(io.err, "The video has no text subtitle stream%s (it has %zu subtitle streams)\n",
                         options.from ? (" in " + *options.from).c_str() : "", streams.size());
            // The reason is already printed, so run_dub just returns 1 on an empty result.
            return std::nullopt;
        }
    } else {
        // The service may run in another working directory, where a relative path would point
        // elsewhere.
        body["path"] = fs::absolute(value).string();
    }
    return body;
}

}  // namespace

std::optional<std::int64_t> subtitle_stream_of(const std::string& value) {
    constexpr std::string_view prefix = "stream:";
    // Accepts one to six digits, so the number stays below a million and cannot overflow:
    // stream:12 gives 12, while stream: and stream:1234567 give nothing.
    if (value.rfind(prefix, 0) != 0 || value.size() == prefix.size() || value.size() > prefix.size() + 6) return std::nullopt;
    std::int64_t n = 0;
    for (char c : value.substr(prefix.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// For talk.mp4 and es the results are talk.es.mp4, talk.es.srt and talk.es.original.srt. With
// --out the subtitle names follow that file, its last extension replaced.
DubPaths dub_paths(const fs::path& video, const std::string& to, const std::optional<fs::path>& out) {
    DubPaths p;
    p.video = out ? *out : video.parent_path() / (video.stem().string() + "." + to + ".mp4");
    p.srt = p.video;
    p.srt.replace_extension(".srt");
    p.original_srt = p.video;
    p.original_srt.replace_extension(".original.srt");
    return p;
}

std::optional<std::string> check_dub_options(const DubOptions& options) {
    // The file checks below use the error_code forms, so a path that cannot be examined counts as
    // false instead of throwing.
    std::error_code ec;
    const fs::path video = fs::absolute(options.video);
    if (!fs::is_regular_file(video, ec)) return "Video file not found: " + video.string();
    // The API speaks JSON, whose texts are UTF-8: such a path cannot reach the service as it is.
    try {
        (void)Json(video.string()).dump();
    } catch (const Json::type_error&) {
        // dump throws on invalid UTF-8 by default; the replace mode puts substitute characters in,
        // so the path can still be shown.
        return "The video's path is not valid UTF-8, so the service cannot be given it: " +
               Json(video.string()).dump(-1, ' ', false, Json::error_handler_t::replace) +
               " (rename the file or its folder)";
    }
    const DubPaths paths =
        dub_paths(video, options.to, options.out ? std::optional(fs::absolute(*options.out)) : std::nullopt);
    // Compares the files themselves, not their spelling, so a link to the source is caught as
    // well. An output that does not exist yet compares as different.
    if (fs::equivalent(paths.video, video, ec))
        return "The dubbed video would replace the source video " + video.string() + ": choose another --out";
    for (const fs::path& subtitles : {paths.srt, paths.original_srt}) {
        // Compared as paths first, because the dubbed video usually does not exist yet: --out
        // talk.srt would give the video and its subtitles one name.
        if (subtitles == paths.video || fs::equivalent(subtitles, video, ec))
            return "The subtitles " + subtitles.string() + " would replace " +
                   (subtitles == paths.video ? "the dubbed video" : "the source video") +
                   ": choose an --out with a video extension, such as .mp4";
    }
    // The paths were made absolute above, so a bare file name in --out still has a parent folder
    // to check.
    const fs::path out_dir = paths.video.parent_path();
    if (!fs::is_directory(out_dir, ec)) return "Output directory does not exist: " + out_dir.string();
    if (options.subtitles && *options.subtitles != "auto" && !subtitle_stream_of(*options.subtitles)) {
        const fs::path file = fs::absolute(*options.subtitles);
        // Tested before the extension, so that a malformed stream number gets this message and is
        // not treated as a file name.
        if (options.subtitles->rfind("stream:", 0) == 0)
            return "--subtitles stream:N takes the number of a subtitle stream, as `status` lists them: " +
                   *options.subtitles;
        if (!is_subtitle_file_name(file))
            return "--subtitles takes a .srt, .vtt, .ass or .ssa file, stream:N or auto: " + *options.subtitles;
        if (!fs::is_regular_file(file, ec)) return "Subtitle file not found: " + file.string();
    }
    return std::nullopt;
}

int run_dub(const Client& client, const DubOptions& options, const Interrupt& interrupted, const Output& io) {
    if (auto problem = check_dub_options(options)) {
        std::fprintf(io.err, "%s\n", problem->c_str());
        return 1;
    }
    // Made absolute because the path is sent to the service, which need not share this working
    // directory.
    const fs::path video = fs::absolute(options.video);
    const DubPaths paths =
        dub_paths(video, options.to, options.out ? std::optional(fs::absolute(*options.out)) : std::nullopt);
    // Settled before the project is created, so a mistyped voice leaves nothing behind. The names
    // of both genders are gathered for the message.
    if (options.voice) {
        Json roles = client.get("/api/v1/voice-roles");
        bool known = false;
        std::string names;
        for (const char* gender : {"male", "female"})
            for (const auto& role : roles.value(gender, Json::array())) {
                const std::string name = text_of(role, "name");
                known = known || name == *options.voice;
                names += (names.empty() ? "" : ", ") + name;
            }
        if (!known) {
            std::fprintf(io.err, "Unknown voice role \"%s\" (the roles are %s)\n", options.voice->c_str(), names.c_str());
            return 1;
        }
    }

    // Nothing is created for a dub a stage of it cannot do here.
    if (const auto blockers = dub_blockers(client, options); !blockers.empty()) {
        for (const auto& blocker : blockers) std::fprintf(io.err, "%s\n", blocker.c_str());
        return 1;
    }

    Json create = Json::object();
    create["video_path"] = video.string();
    create["source_language"] = options.from ? *options.from : std::string("auto");
    create["target_language"] = options.to;
    Json project = client.post("/api/v1/projects", create);
    const std::int64_t project_id = project.at("id").get<std::int64_t>();
    std::fprintf(io.out, "Project %lld: %s -> %s\n", static_cast<long long>(project_id),
                 text_of(project, "source_language").c_str(), options.to.c_str());
    std::fflush(io.out);
    // These switches live on the project and must be set before any stage starts, since the job
    // requests carry little beyond the project's id.
    if (options.keep_background || options.speakers) {
        Json change = Json::object();
        if (options.keep_background) change["preserve_bg_music"] = true;
        if (options.speakers) change["multi_speaker"] = true;
        client.put("/api/v1/projects/" + std::to_string(project_id), change);
    }
    if (options.subtitles) {
        const auto source = subtitle_source(client, project_id, options, io);
        if (!source) return 1;
        // The imported cues become the project's segments and take the place of recognition, which
        // is left out of the stages below.
        const Json imported = client.post("/api/v1/projects/" + std::to_string(project_id) + "/subtitles", *source);
        const Json origin = client.get("/api/v1/projects/" + std::to_string(project_id) + "/transcript-origin");
        std::fprintf(io.out, "Subtitles: %lld segments from %lld cues of %s", imported.value("segments", 0LL),
                     imported.value("cues", 0LL), text_of(origin, "detail").c_str());
        const std::size_t skipped = imported.value("skipped", Json::array()).size();
        if (skipped) std::fprintf(io.out, " (%zu skipped)", skipped);
        std::fprintf(io.out, "\n");
        // A stream's tag or a file name like talk.es.srt names the language detection would.
        if (!options.from) {
            // The project is fetched again because the copy from its creation predates the import
            // and would still say auto.
            const Json now = client.get("/api/v1/projects/" + std::to_string(project_id));
            if (const std::string source = text_of(now, "source_language"); !source.empty() && source != "auto")
                std::fprintf(io.out, "Source language: %s (from the subtitles)\n", source.c_str());
        }
        std::fflush(io.out);
    }

    // The order matters, as each stage builds on what the ones before it left in the project. With
    // default options it is asr, translate, tts, render.
    std::vector<Stage> stages;
    if (!options.subtitles) stages.push_back({"Recognition", "asr"});
    stages.push_back({"Translation", "translate"});
    stages.push_back({"Synthesis", "tts"});
    if (options.keep_background) stages.push_back({"Separation", "bg-separation"});
    stages.push_back({"Rendering", "render"});

    ProgressView view(io.out, io.terminal, io.width);
    Json rendered;
    for (const Stage& stage : stages) {
        // Catches a signal that came before or between stages, so no further job is started.
        // SIGINT is 2 and gives exit status 130.
        if (interrupted) return 128 + interrupted;
        Json body = Json::object();
        body["project_id"] = project_id;
        // Voice and burned-in subtitles are options of a single job, so they travel in that job's
        // body and not on the project.
        if (options.voice && std::string(stage.endpoint) == "tts") body["voice"] = *options.voice;
        if (options.burn && std::string(stage.endpoint) == "render") body["burn_subtitles"] = true;
        Json job = run_stage(client, view, stage, body, interrupted);
        const std::string status = text_of(job, "status");
        // Tested before the job's status: after a signal the run ends as interrupted even if this
        // job still managed to finish.
        if (interrupted) {
            std::fprintf(io.err, "Interrupted: %s job %lld is %s\n", stage.name,
                         static_cast<long long>(job.at("id").get<std::int64_t>()), status.c_str());
            return 128 + interrupted;
        }
        // Covers a job that was cancelled from elsewhere too; without an error message the bare
        // status is printed.
        if (status != "done") {
            std::string message = text_of(job, "error_message");
            std::fprintf(io.err, "%s failed: %s\n", stage.name, message.empty() ? status.c_str() : message.c_str());
            return 1;
        }
        if (std::string(stage.endpoint) == "asr" &&
            client.get("/api/v1/segments/project/" + std::to_string(project_id)).empty()) {
            // Every later stage would fail for want of text; say why here.
            std::fprintf(io.err, "%s\n", std::string(NO_SPEECH_MESSAGE).c_str());
            return 1;
        }
        for (const std::string& warning : job_warnings(job)) std::fprintf(io.err, "Warning: %s\n", warning.c_str());
        // The pass ends the transcript's making, so the cast is known once translation starts.
        if (options.speakers && std::string(stage.endpoint) == "translate") {
            print_cast(io.out, client.get("/api/v1/projects/" + std::to_string(project_id) + "/speakers"));
            std::fflush(io.out);
        }
        // Rendering is the last stage in the list, so after the loop this holds the render job
        // with its output paths.
        rendered = job;
    }

    // A missing member becomes null, which the object test below turns into a message.
    const Json outputs = rendered.value("output_paths", Json());
    if (!outputs.is_object()) {
        std::fprintf(io.err, "Rendering finished without naming its files\n");
        return 1;
    }
    // Files are copied straight from the paths the service names, so this process must be able to
    // read them. A failed copy throws and stops the remaining ones.
    copy_result(text_of(outputs, "video"), paths.video);
    copy_result(text_of(outputs, "srt"), paths.srt);
    copy_result(text_of(outputs, "original_srt"), paths.original_srt);
    std::fprintf(io.out, "Dubbed video: %s\nSubtitles: %s\nOriginal subtitles: %s\n", paths.video.c_str(),
                 paths.srt.c_str(), paths.original_srt.c_str());
    return 0;
}

}  // namespace sonvero::cli
