#pragma once
// A service context whose settings come from a configuration text, for the length of a scope.

#include <string>

#include "config/settings.hpp"
#include "host/service_context.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace sonvero::test {

class ConfigScope {
public:
    explicit ConfigScope(const std::string& yaml) {
        env_.set("SONVERO_CONFIG_PATH", dir_.write("config.yaml", yaml).string());
        context_ = std::make_unique<ServiceContext>();
    }
    ConfigScope(const ConfigScope&) = delete;
    ConfigScope& operator=(const ConfigScope&) = delete;

    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    EnvGuard env_;
    std::unique_ptr<ServiceContext> context_;
};

}  // namespace sonvero::test
