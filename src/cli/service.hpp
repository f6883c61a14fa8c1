#pragma once
// Finding the service, or starting `sonvero-backend` as a child when nothing answers, and
// stopping that child again at the end.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "cli/client.hpp"

namespace sonvero::cli {

struct ServiceOptions {
    std::optional<std::string> server;               // --server URL (checked)
    std::optional<std::filesystem::path> config;     // --config FILE
};

// The configuration file the service would read: --config, SONVERO_CONFIG_PATH, or
// config/config.yaml in the directory above the executable's.
std::filesystem::path config_path(const ServiceOptions& options);
// "http://HOST:PORT" from the configuration's server section (defaults 127.0.0.1:8765);
// a wildcard listen address is reached through 127.0.0.1.
std::string configured_url(const std::filesystem::path& config);

class Service {
public:
    // Uses the service answering at --server or the configured address, or starts one.
    // `interrupted` is polled while a started service comes up.
    Service(const ServiceOptions& options, const volatile int& interrupted);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const Client& client() const { return client_; }
    bool started_here() const { return child_ > 0; }
    // Stops a service this object started (SIGTERM, then SIGKILL after 10 s); no-op otherwise.
    void stop();

private:
    void start(const ServiceOptions& options, const std::filesystem::path& config, const volatile int& interrupted);
    std::string log_tail() const;

    Client client_{""};
    pid_t child_ = -1;
    std::filesystem::path output_;  // the child's standard output and error; removed by stop()
};

}  // namespace sonvero::cli
