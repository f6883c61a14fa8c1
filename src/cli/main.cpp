// sonvero: the command line of the dubbing service. Talks to a running service over HTTP, or
// starts one for the length of the command.

#include <curl/curl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include <CLI/CLI.hpp>

#include "cli/commands.hpp"
#include "cli/service.hpp"

namespace {

// Zero until SIGINT or SIGTERM arrives, then that signal's number. Service gets it by reference
// and polls it while a start-up is pending, and main turns it into the exit code.
sonvero::cli::Interrupt g_interrupted = 0;

// Stores the number and nothing more, because little else may be done inside a signal handler;
// stopping the service is left to ordinary code that reads the flag.
void on_signal(int sig) { g_interrupted = sig; }

// The ioctl fails when stdout is a pipe or a file; then, and for a width of 20 columns or less, 80
// is used.
int terminal_width() {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
    return 80;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace sonvero::cli;

    CLI::App app{"Dubs videos and shows projects and jobs through the Sonvero service's HTTP API."};
    // Exactly one subcommand must be given, so one of the branches further down applies.
    // Subcommands inherit fallthrough when they are added, so it has to be set before them; it
    // lets --server and --config also follow the subcommand's name.
    app.require_subcommand(1);
    app.fallthrough();
    std::string server;
    std::string config;
    app.add_option("--server", server, "Service URL on loopback, e.g. http://127.0.0.1:8765 (default: from the configuration)");
    app.add_option("--config", config, "Configuration file of the service (default: config/config.yaml)");

    DubOptions dub;
    std::string out, from, voice;
    auto* dub_cmd = app.add_subcommand("dub", "Dub a video: recognition, translation, synthesis, rendering");
    dub_cmd->add_option("VIDEO", dub.video, "The video file")->required();
    dub_cmd->add_option("--to", dub.to, "Target language code, e.g. es")->required();
    dub_cmd->add_option("--from", from, "Source language code (default: detected)");
    dub_cmd->add_option("--out", out, "Dubbed video file (default: VIDEO with .LANG.mp4)");
    dub_cmd->add_flag("--keep-background", dub.keep_background, "Keep the background music and sounds");
    dub_cmd->add_option("--voice", voice, "Voice role for every segment (see GET /api/v1/voice-roles)");
    std::string subtitles;
    dub_cmd->add_option("--subtitles", subtitles,
                        "Take the transcript from subtitles instead of recognition: a .srt/.vtt/.ass/.ssa file, "
                        "stream:N (a subtitle stream of the video), or auto (its first text stream in the source "
                        "language)");
    dub_cmd->add_flag("--burn", dub.burn, "Draw the translated subtitles into the picture");
    dub_cmd->add_flag("--speakers", dub.speakers, "Find who speaks when and give each speaker a voice of their own");

    std::int64_t status_id = 0;
    bool status_json = false;
    auto* status_cmd = app.add_subcommand("status", "List projects, or show one project's segments and jobs");
    // The option itself is kept because the default 0 in status_id cannot tell whether an id was
    // given.
    auto* status_id_opt = status_cmd->add_option("PROJECT_ID", status_id, "A project");
    status_cmd->add_flag("--json", status_json, "Print the API's JSON");

    std::int64_t jobs_id = 0;
    bool jobs_json = false;
    auto* jobs_cmd = app.add_subcommand("jobs", "List a project's jobs");
    jobs_cmd->add_option("PROJECT_ID", jobs_id, "A project")->required();
    jobs_cmd->add_flag("--json", jobs_json, "Print the API's JSON");

    // Help and parse errors return from main here, before a service is started.
    CLI11_PARSE(app, argc, argv);

    ServiceOptions service_options;
    try {
        if (!server.empty()) service_options.server = checked_server_url(server);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    // An empty string counts as an option not given, and the matching optional stays unset.
    if (!config.empty()) service_options.config = config;
    if (!from.empty()) dub.from = from;
    if (!out.empty()) dub.out = out;
    if (!voice.empty()) dub.voice = voice;
    if (!subtitles.empty()) dub.subtitles = subtitles;

    if (*dub_cmd) {
        // Checked before a Service exists, so that rejected options never start one.
        if (auto problem = check_dub_options(dub)) {
            std::fprintf(stderr, "%s\n", problem->c_str());
            return 1;
        }
    }

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // A second Ctrl-C ends the command at once (the service it started follows by itself).
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // Comes before the first client is made; the matching cleanup runs after the try block has
    // destroyed the Service.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Output io;
    io.terminal = ::isatty(STDOUT_FILENO) == 1;
    io.width = terminal_width();
    int code = 1;
    try {
        Service service(service_options, g_interrupted);
        // An interrupted start-up returns without a service that answers, so the flag is tested
        // before the client is used. Ctrl-C is signal 2 and gives 130, SIGTERM is 15 and gives
        // 143.
        if (g_interrupted) {
            code = 128 + g_interrupted;
        } else if (*dub_cmd) {
            code = run_dub(service.client(), dub, g_interrupted, io);
        } else if (*status_cmd) {
            code = run_status(service.client(), *status_id_opt ? std::optional(status_id) : std::nullopt, status_json, io);
        } else if (*jobs_cmd) {
            code = run_jobs(service.client(), jobs_id, jobs_json, io);
        }
        service.stop();
    } catch (const std::exception& e) {
        // Puts the buffered output ahead of the error message when both go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "sonvero: %s\n", e.what());
        code = g_interrupted ? 128 + g_interrupted : 1;
    }
    curl_global_cleanup();
    return code;
}
