#pragma once
// A library opened at run time by its SONAME instead of linked into the service, so that a
// start maps only what serving needs and an engine's library is read when a job first uses it.
// The name is searched on the system's library path only (never a path). Every function is
// resolved when the library is opened; a missing one fails the load, so that nothing fails
// half-way through a job. The library stays mapped for the rest of the process (RTLD_NODELETE):
// the engines' own process-wide state lives in it.

#include <stdexcept>
#include <string>

namespace sonvero {

// The library cannot be opened or lacks a function; the message names the library (and the function).
class LibraryUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SharedLibrary {
public:
    // `user` says what needs it, for the message. Throws LibraryUnavailable "<user> needs
    // libx.so.1, which is not installed or cannot be loaded (<loader's reason>)";
    // std::invalid_argument for a name with a '/'.
    SharedLibrary(std::string soname, const std::string& user);
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    const std::string& soname() const { return soname_; }

    // The function `name` of type F (declare it as decltype(::name) of the library's header);
    // throws LibraryUnavailable naming the library and the function when it has none.
    template <class F>
    F* function(const char* name) const {
        return reinterpret_cast<F*>(address(name));
    }

private:
    void* address(const char* name) const;

    std::string soname_;
    void* handle_ = nullptr;
};

}  // namespace sonvero

// Declares a member `fn` of a library's function table, resolved from the SharedLibrary member
// `library` declared before it, with the type of the header's own declaration.
#define SONVERO_LIBRARY_FUNCTION(library, fn) decltype(&::fn) fn = (library).function<decltype(::fn)>(#fn)
