#pragma once
// EnvGuard: sets or unsets environment variables for the length of a scope and restores every
// variable it touched (its earlier value, or unset) when it goes out of scope. Header only.
//
//   EnvGuard env;
//   env.set("SONVERO_MODE", "production");
//   env.unset("SONVERO_CONFIG_PATH");
//   // or: EnvGuard env{{"SONVERO_MODE", "production"}, {"SONVERO_CONFIG_PATH", std::nullopt}};

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sonvero::test {

class EnvGuard {
public:
    EnvGuard() = default;

    // Each pair: a name and its value for the scope (std::nullopt: unset).
    EnvGuard(std::initializer_list<std::pair<std::string, std::optional<std::string>>> values) {
        for (const auto& [name, value] : values) assign(name, value);
    }

    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    ~EnvGuard() {
        // Reverse order, so a variable touched twice ends at its original value.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    }

    void set(const std::string& name, const std::string& value) { assign(name, value); }
    void unset(const std::string& name) { assign(name, std::nullopt); }

    // Sets `name` to `value` for the scope, or unsets it when `value` is nullopt.
    void assign(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
    }

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace sonvero::test
