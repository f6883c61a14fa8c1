#pragma once
// libcurl, opened by the service's first hosted request rather than linked: a service that
// never calls a hosted provider never maps it and the TLS, LDAP and Kerberos libraries it
// brings. The service context owns the one runtime; a runtime initialises the library once and
// cleans it up when it ends.

// The calls go through function pointers, which the header's type-checking macros would replace.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>

#include "util/shared_library.hpp"

namespace sonvero {

inline constexpr const char* CURL_LIBRARY_NAME = "libcurl.so.4";

// The functions used, resolved when the library is opened.
struct CurlLibrary {
    explicit CurlLibrary(const std::string& soname) : library(soname, "Hosted requests (libcurl)") {}
    SharedLibrary library;
    SONVERO_LIBRARY_FUNCTION(library, curl_global_init);
    SONVERO_LIBRARY_FUNCTION(library, curl_global_cleanup);
    SONVERO_LIBRARY_FUNCTION(library, curl_easy_init);
    SONVERO_LIBRARY_FUNCTION(library, curl_easy_cleanup);
    SONVERO_LIBRARY_FUNCTION(library, curl_easy_setopt);
    SONVERO_LIBRARY_FUNCTION(library, curl_easy_perform);
    SONVERO_LIBRARY_FUNCTION(library, curl_easy_getinfo);
    SONVERO_LIBRARY_FUNCTION(library, curl_easy_strerror);
    SONVERO_LIBRARY_FUNCTION(library, curl_easy_header);
    SONVERO_LIBRARY_FUNCTION(library, curl_getdate);
    SONVERO_LIBRARY_FUNCTION(library, curl_slist_append);
    SONVERO_LIBRARY_FUNCTION(library, curl_slist_free_all);
    SONVERO_LIBRARY_FUNCTION(library, curl_mime_init);
    SONVERO_LIBRARY_FUNCTION(library, curl_mime_free);
    SONVERO_LIBRARY_FUNCTION(library, curl_mime_addpart);
    SONVERO_LIBRARY_FUNCTION(library, curl_mime_name);
    SONVERO_LIBRARY_FUNCTION(library, curl_mime_data);
    SONVERO_LIBRARY_FUNCTION(library, curl_mime_filedata);
    SONVERO_LIBRARY_FUNCTION(library, curl_mime_filename);
    SONVERO_LIBRARY_FUNCTION(library, curl_mime_type);
};

class CurlRuntime {
public:
    // `soname`: another only in tests.
    explicit CurlRuntime(std::string soname = CURL_LIBRARY_NAME);
    ~CurlRuntime();  // cleans the library up when it was initialised
    CurlRuntime(const CurlRuntime&) = delete;
    CurlRuntime& operator=(const CurlRuntime&) = delete;

    // The library, opened and initialised on the first call. Blocking (reads the libraries
    // from disk): call it on the worker pool. Any thread. Throws LibraryUnavailable naming the
    // library when it cannot be loaded (the next call tries again), std::runtime_error when it
    // cannot be initialised.
    const CurlLibrary& library();

private:
    const std::string soname_;
    std::mutex mutex_;
    std::unique_ptr<CurlLibrary> library_;  // set once initialised
};

// The service's runtime (the service context's).
CurlRuntime& curl_runtime();

}  // namespace sonvero
