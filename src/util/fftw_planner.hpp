#pragma once
// FFTW's planner is one library-wide state and not thread-safe (executing a plan is): everyone
// who makes or destroys a plan holds this lock.

#include <mutex>

namespace sonvero {

std::mutex& fftw_planner_mutex();

}  // namespace sonvero
