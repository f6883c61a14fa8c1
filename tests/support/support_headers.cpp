// Compiles the header-only helpers on their own, so each header stays self-contained.
// (It also gives the sonvero_test_support library a source file: CMake refuses a STATIC
// library without one.)
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
