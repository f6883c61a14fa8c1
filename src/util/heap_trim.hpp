#pragma once
// Handing freed heap memory back to the system.

#include <cstdlib>  // defines __GLIBC__

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace sonvero {

// Releases the free pages of every malloc arena. An engine that builds and drops a hundred
// megabytes on the worker threads leaves them in those threads' arenas, where glibc keeps them
// for later: without this the service's idle memory grew by about that much with every job.
// Takes milliseconds; call it on a worker after dropping something large.
inline void return_free_heap_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace sonvero
