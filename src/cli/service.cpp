/*
 * Finds or starts the service that the command talks to, and ends the one it started. The
 * constructor takes the URL from the options or the configuration file and calls start when
 * nothing healthy answers there. start passes settings to a child process through its environment,
 * sends its output to a temporary file and polls that file for the address the child reports.
 * child_ and output_ record what is left to undo; stop clears both, so the destructor can call it
 * again after an explicit stop.
 */
#include "cli/service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <yaml-cpp/yaml.h>

extern char** environ;

namespace sonvero::cli {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// The link leads to the running program's file whatever the working directory is; the current
// directory stands in when the link cannot be read.
fs::path own_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// "Listening on http://HOST:PORT" in the child's log lines.
std::optional<std::string> listening_url(const std::string& log) {
    const std::string mark = "Listening on http://";
    auto at = log.find(mark);
    if (at == std::string::npos) return std::nullopt;
    auto start = at + mark.size() - std::string("http://").size();
    auto end = log.find_first_of(" \r\n", start);
    if (end == std::string::npos) return std::nullopt;  // the line is not complete yet
    std::string url = log.substr(start, end - start);
    auto colon = url.rfind(':');
    std::string host = url.substr(7, colon - 7);
    if (host == "0.0.0.0") host = "127.0.0.1";
    if (host == "::") host = "::1";
    // An IPv6 address is logged bare; a URL needs it in brackets.
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    url = "http://" + host + url.substr(colon);
    return url;
}
}  // namespace

// The option comes first, then a non-empty SONVERO_CONFIG_PATH, then a path beside the program's
// own directory: for /opt/app/bin/sonvero that is /opt/app/config/config.yaml.
fs::path config_path(const ServiceOptions& options) {
    if (options.config) return *options.config;
    if (const char* env = std::getenv("SONVERO_CONFIG_PATH"); env && *env) return env;
    return own_dir().parent_path() / "config" / "config.yaml";
}

// A file that is missing, broken or without a host or port under server counts as not setting the
// address, so start goes on with the one from --server.
bool file_sets_server_address(const fs::path& config) {
    try {
        std::error_code ec;
        if (!fs::exists(config, ec)) return false;
        YAML::Node root = YAML::LoadFile(config.string());
        YAML::Node server = root.IsMap() ? root["server"] : YAML::Node();
        return server && server.IsMap() && (server["host"] || server["port"]);
    } catch (const YAML::Exception&) {
        return false;
    }
}

std::string configured_url(const fs::path& config) {
    std::string host = "127.0.0.1";
    std::string port = "8765";
    try {
        std::error_code ec;
        if (fs::exists(config, ec)) {
            YAML::Node root = YAML::LoadFile(config.string());
            YAML::Node server = root.IsMap() ? root["server"] : YAML::Node();
            if (server && server.IsMap()) {
                if (server["host"] && server["host"].IsScalar()) host = server["host"].Scalar();
                if (server["port"] && server["port"].IsScalar()) port = server["port"].Scalar();
            }
        }
    } catch (const YAML::Exception&) {
        // The service reports a broken file itself when it is started with it.
    }
    if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
    if (host == "::") host = "[::1]";
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    return "http://" + host + ":" + port;
}

Service::Service(const ServiceOptions& options, const volatile int& interrupted) {
    const fs::path config = config_path(options);
    const std::string url = options.server ? *options.server : configured_url(config);
    client_ = Client(url);
    // A service that already answers is used as it is, and no child is started.
    if (client_.healthy()) return;
    start(options, config, interrupted);
}

Service::~Service() { stop(); }

void Service::start(const ServiceOptions& options, const fs::path& config, const volatile int& interrupted) {
    // The address is handed to the service in its environment, which the file's own keys win over.
    if (options.server && file_sets_server_address(config) && configured_url(config) != *options.server)
        throw std::runtime_error("no service answers at " + *options.server + ", and one started for it would listen at " +
                                 configured_url(config) + " as " + config.string() +
                                 " says: leave out --server or change the file's server section");
    fs::path exe = own_dir() / "sonvero-backend";
    std::error_code ec;
    const bool beside = fs::exists(exe, ec);

    std::string name = (fs::temp_directory_path(ec) / "sonvero-cli-service-XXXXXX").string();
    // mkstemp writes the unique name over the X's in place. The descriptor is not needed, since
    // the child opens the file by name.
    int fd = ::mkstemp(name.data());
    if (fd < 0) throw std::runtime_error("cannot create a file for the service's output in " + name);
    ::close(fd);
    output_ = name;

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // Inherited entries that are set again below are left out, as a lookup among two entries
        // of one name could find the old value.
        if (entry.rfind("SONVERO_PARENT_PID=", 0) == 0) continue;
        if (options.config && entry.rfind("SONVERO_CONFIG_PATH=", 0) == 0) continue;
        if (options.server && entry.rfind("SONVERO_SERVER=", 0) == 0) continue;
        env_text.push_back(std::move(entry));
    }
    // Like the desktop front end: the service ends by itself when this process is gone.
    env_text.push_back("SONVERO_PARENT_PID=" + std::to_string(::getpid()));
    if (options.config) env_text.push_back("SONVERO_CONFIG_PATH=" + fs::absolute(config).string());
    if (options.server) {
        // The configuration file's own server section wins over this; the address the
        // service reports is used either way.
        const std::string& url = *options.server;
        auto colon = url.rfind(':');
        std::string host = url.substr(7, colon - 7);
        if (host.front() == '[') host = host.substr(1, host.size() - 2);
        env_text.push_back("SONVERO_SERVER={\"host\": \"" + host + "\", \"port\": " + url.substr(colon + 1) + "}");
    }
    std::vector<char*> envp;
    // The pointers are taken only when env_text is complete, because a push_back can move its
    // strings and leave earlier pointers dangling.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Without a binary beside this one, posix_spawnp looks the bare name up in PATH.
    std::string program = beside ? exe.string() : std::string("sonvero-backend");
    std::vector<char*> argv{program.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_APPEND, 0);
    // The actions run in the order they were added: descriptor 1 must already be the file when 2
    // is copied from it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group: Ctrl-C on the terminal reaches only this process, which cancels
    // the job through the API before it stops the service.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = beside ? posix_spawn(&child_, program.c_str(), &actions, &attr, argv.data(), envp.data())
                    : posix_spawnp(&child_, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, and child_ has no defined value after a
    // failure, so it is reset before stop could act on it.
    if (rc != 0) {
        child_ = -1;
        std::error_code rm;
        fs::remove(output_, rm);
        throw std::runtime_error("no service answers at " + client_.base_url() + " and sonvero-backend could not be started: " +
                                 std::strerror(rc));
    }

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline && !interrupted) {
        int status = 0;
        // WNOHANG makes this a look, not a wait. Once the child is reaped its pid may pass to
        // another process, so child_ is cleared to keep stop from signalling that one.
        if (::waitpid(child_, &status, WNOHANG) == child_) {
            child_ = -1;
            throw std::runtime_error("sonvero-backend stopped while starting:\n" + log_tail());
        }
        // The reported address replaces the one tried first, and the wait goes on until the health
        // check passes there.
        if (auto url = listening_url(read_all(output_))) {
            client_ = Client(*url);
            if (client_.healthy()) return;
        }
        std::this_thread::sleep_for(50ms);
    }
    if (interrupted) return;  // the caller sees the flag and stops
    throw std::runtime_error("sonvero-backend did not answer within 60 s:\n" + log_tail());
}

std::string Service::log_tail() const {
    std::string text = read_all(output_);
    if (text.size() > 4000) text = "..." + text.substr(text.size() - 4000);
    return text;
}

void Service::stop() {
    // The test matters beyond the case of no child: kill with -1 would signal every process this
    // user may signal.
    if (child_ > 0) {
        ::kill(child_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        int status = 0;
        bool reaped = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(child_, &status, WNOHANG) == child_) {
                reaped = true;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        // A child still running after ten seconds is killed, and the blocking wait then collects
        // it so that no zombie is left.
        if (!reaped) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, &status, 0);
        }
        child_ = -1;
    }
    if (!output_.empty()) {
        std::error_code ec;
        fs::remove(output_, ec);
        output_.clear();
    }
}

}  // namespace sonvero::cli
