#include "util/fftw_planner.hpp"

#include <mutex>

namespace sonvero {

std::mutex& fftw_planner_mutex() {
    // Guards the library's own global planner, so it is as global as that planner.
    static std::mutex m;
    return m;
}

}  // namespace sonvero
