/*
 * Opens and initialises libcurl on first use under a mutex, then hands out the same function table
 * until the runtime ends.
 */
#include "providers/openai/curl_runtime.hpp"

#include <stdexcept>
#include <utility>

#include "util/context_slot.hpp"

namespace sonvero {

CurlRuntime::CurlRuntime(std::string soname) : soname_(std::move(soname)) {}

CurlRuntime::~CurlRuntime() {
    if (library_) library_->curl_global_cleanup();
}

const CurlLibrary& CurlRuntime::library() {
    std::lock_guard lock(mutex_);
    if (!library_) {
        auto library = std::make_unique<CurlLibrary>(soname_);
        const CURLcode status = library->curl_global_init(CURL_GLOBAL_DEFAULT);
        if (status != CURLE_OK)
            throw std::runtime_error(std::string("libcurl initialisation failed: ") + library->curl_easy_strerror(status));
        // Stored only after initialisation succeeded: a failure leaves library_ null, so the next
        // call retries and the destructor skips the cleanup.
        library_ = std::move(library);
    }
    return *library_;
}

CurlRuntime& curl_runtime() { return ContextSlot<CurlRuntime>::get(); }

}  // namespace sonvero
