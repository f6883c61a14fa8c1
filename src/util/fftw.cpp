#include "util/fftw.hpp"

namespace sonvero {

// Both are as global as the library's own state: one planner and one set of wisdom per process.
const FftwLibrary& fftw() {
    static const FftwLibrary library;
    return library;
}

std::mutex& fftw_planner_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace sonvero
