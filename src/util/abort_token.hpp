#pragma once
// A request to stop, shared between whoever may ask (a cancel, the shut-down) and the long
// operations that must listen (a transfer, a decoder loop, a child program). Copies share one
// state; a default-constructed token never trips. tripped() may be read from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace sonvero {

// Thrown by an operation that stopped because its token tripped.
class OperationAborted : public std::runtime_error {
public:
    OperationAborted() : std::runtime_error("Operation aborted") {}
};

class AbortToken {
    struct State {
        std::atomic<bool> tripped{false};
        std::mutex mutex;
        std::uint64_t next_id = 0;
        std::map<std::uint64_t, std::function<void()>> callbacks;
    };

public:
    // Ends a callback's registration when destroyed; once it is gone the callback is not
    // running and will never run.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
        Registration& operator=(Registration&& other) noexcept {
            if (this != &other) {
                reset();
                state_ = std::move(other.state_);
                id_ = other.id_;
            }
            return *this;
        }
        ~Registration() { reset(); }
        void reset() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->callbacks.erase(id_);
            state_.reset();
        }

    private:
        friend class AbortToken;
        Registration(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        std::shared_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    // A token that never trips.
    AbortToken() = default;
    // A token that trips when trip() is called on it or on any copy.
    static AbortToken create() {
        AbortToken token;
        token.state_ = std::make_shared<State>();
        return token;
    }

    bool can_trip() const { return state_ != nullptr; }
    bool tripped() const { return state_ && state_->tripped.load(std::memory_order_acquire); }
    void throw_if_tripped() const {
        if (tripped()) throw OperationAborted();
    }

    // Trips the token and runs every registered callback once, on the calling thread.
    void trip() const {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (state_->tripped.exchange(true, std::memory_order_acq_rel)) return;
        for (auto& [id, fn] : state_->callbacks) fn();
    }

    // Runs fn when the token trips, or at once when it already has. fn must not block and must
    // not register or unregister on this token.
    [[nodiscard]] Registration on_trip(std::function<void()> fn) const {
        if (!state_) return {};
        std::lock_guard lock(state_->mutex);
        if (state_->tripped.load(std::memory_order_acquire)) {
            fn();
            return {};
        }
        const std::uint64_t id = state_->next_id++;
        state_->callbacks.emplace(id, std::move(fn));
        return Registration(state_, id);
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace sonvero
