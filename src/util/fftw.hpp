#pragma once
// FFTW (single precision), opened by its first user rather than linked, so that a start maps
// and relocates it only when a speaker pass or a separation runs.
// FFTW's planner is one library-wide state and not thread-safe (executing a plan is): everyone
// who makes or destroys a plan holds the library's `planner` lock.

#include <fftw3.h>

#include <mutex>

#include "util/shared_library.hpp"

namespace sonvero {

struct FftwLibrary {
    SharedLibrary library{"libfftw3f.so.3", "Spectral analysis (FFTW)"};
    SONVERO_LIBRARY_FUNCTION(library, fftwf_malloc);
    SONVERO_LIBRARY_FUNCTION(library, fftwf_free);
    SONVERO_LIBRARY_FUNCTION(library, fftwf_plan_dft_r2c_1d);
    SONVERO_LIBRARY_FUNCTION(library, fftwf_plan_dft_c2r_1d);
    SONVERO_LIBRARY_FUNCTION(library, fftwf_destroy_plan);
    SONVERO_LIBRARY_FUNCTION(library, fftwf_execute);
    SONVERO_LIBRARY_FUNCTION(library, fftwf_execute_dft_r2c);
    SONVERO_LIBRARY_FUNCTION(library, fftwf_execute_dft_c2r);
    mutable std::mutex planner;
};

// The one per process, as the library's planner is. Any thread. Throws LibraryUnavailable
// naming the library when it cannot be opened; the next call tries again.
const FftwLibrary& fftw();

}  // namespace sonvero
