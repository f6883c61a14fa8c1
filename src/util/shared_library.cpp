/*
 * Opens a library through the dynamic loader and resolves its functions by name, reporting either
 * failure as LibraryUnavailable. The constructor leaves a usable handle or throws, so address() is
 * not called with a null one.
 */
#include "util/shared_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace sonvero {

SharedLibrary::SharedLibrary(std::string soname, const std::string& user) : soname_(std::move(soname)) {
    if (soname_.empty() || soname_.find('/') != std::string::npos)
        throw std::invalid_argument("A library is opened by its name, not a path: " + soname_);
    // RTLD_LOCAL: its symbols are reached only through this object, never by the next library loaded.
    handle_ = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle_) {
        // dlerror() clears its message when read, so it is called once and the result kept.
        const char* reason = ::dlerror();
        throw LibraryUnavailable(user + " needs " + soname_ + ", which is not installed or cannot be loaded (" +
                                 (reason ? std::string(reason) : std::string("unknown reason")) + ")");
    }
}

SharedLibrary::~SharedLibrary() {
    // Because of RTLD_NODELETE this only drops a reference; function pointers already resolved
    // stay valid.
    if (handle_) ::dlclose(handle_);
}

void* SharedLibrary::address(const char* name) const {
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (!address) throw LibraryUnavailable(soname_ + " has no function " + name + ": an unsupported version is installed");
    return address;
}

}  // namespace sonvero
