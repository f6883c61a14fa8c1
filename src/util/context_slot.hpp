#pragma once
// Process state has one owner, the service context; each layer reaches its own piece through
// the slot the context installed it in, without knowing the context. Installing is scoped and
// nests: a second context (a test's) takes over for its lifetime and then gives the slot back.

#include <cassert>
#include <stdexcept>

namespace sonvero {

template <class T>
class ContextSlot {
public:
    class Installed {
    public:
        explicit Installed(T& value) : value_(&value), previous_(current_) { current_ = value_; }
        ~Installed() {
            assert(current_ == value_ && "service contexts must end in the reverse order of their start");
            current_ = previous_;
        }
        Installed(const Installed&) = delete;
        Installed& operator=(const Installed&) = delete;

    private:
        T* value_;
        T* previous_;
    };

    static T* find() noexcept { return current_; }
    static T& get() {
        if (!current_) throw std::logic_error("No service context: the process state is used before it was created");
        return *current_;
    }

private:
    static inline T* current_ = nullptr;
};

}  // namespace sonvero
