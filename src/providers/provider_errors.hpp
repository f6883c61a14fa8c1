#pragma once
// How a hosted service's refusals reach the stages: the executor retries a rate limit (within
// its limits, after the pause the service asked for) and stops the whole run at a refusal no
// retry can mend.

#include <optional>
#include <stdexcept>
#include <string>

namespace sonvero {

// No quota left, a refused key: every further request would be refused the same way, so the
// job fails at once with this text, which says what the user can do about it.
class ProviderRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "Too many requests". The text keeps the service's answer; retry_after is the wait the
// service asked for, when it said.
class RateLimited : public std::runtime_error {
public:
    RateLimited(const std::string& what, std::optional<double> retry_after_seconds)
        : std::runtime_error(what), retry_after_(retry_after_seconds) {}
    std::optional<double> retry_after_seconds() const { return retry_after_; }

private:
    std::optional<double> retry_after_;
};

}  // namespace sonvero
