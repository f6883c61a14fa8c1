/*
 * Holds the process's one FFTW library object, built on first call.
 */
#include "util/fftw.hpp"

namespace sonvero {

const FftwLibrary& fftw() {
    static const FftwLibrary library;
    return library;
}

}  // namespace sonvero
