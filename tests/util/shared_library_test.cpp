// Libraries opened by name at run time: found on the system's path only, every function
// resolved up front, and a message naming what is missing.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "util/shared_library.hpp"

using namespace sonvero;

namespace {

// The text of the LibraryUnavailable `fn` throws, or a failure.
std::string unavailable_text(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const LibraryUnavailable& e) {
        return e.what();
    }
    ADD_FAILURE() << "no LibraryUnavailable";
    return {};
}

}  // namespace

TEST(SharedLibrary, AnInstalledLibrarysFunctionsAreCalledThroughTheirDeclaredTypes) {
    SharedLibrary m("libm.so.6", "Tests");
    EXPECT_EQ(m.soname(), "libm.so.6");
    auto* cosine = m.function<double(double)>("cos");
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    // A second owner of the same library gets the same function.
    SharedLibrary again("libm.so.6", "Tests");
    EXPECT_EQ(again.function<double(double)>("cos"), cosine);
}

TEST(SharedLibrary, WhatIsMissingIsNamed) {
    const std::string absent = unavailable_text([] { SharedLibrary("libsonvero-absent.so.1", "Offline speech"); });
    EXPECT_EQ(absent.rfind("Offline speech needs libsonvero-absent.so.1, which is not installed or cannot be loaded (", 0),
              0u)
        << absent;
    const std::string no_function = unavailable_text([] {
        SharedLibrary m("libm.so.6", "Tests");
        m.function<void()>("sonvero_no_such_function");
    });
    EXPECT_NE(no_function.find("libm.so.6"), std::string::npos) << no_function;
    EXPECT_NE(no_function.find("sonvero_no_such_function"), std::string::npos) << no_function;
}

TEST(SharedLibrary, OnlyANameIsOpenedNeverAPath) {
    for (const char* name : {"/lib/x86_64-linux-gnu/libm.so.6", "./libm.so.6", "../lib/libm.so.6", ""})
        EXPECT_THROW(SharedLibrary(name, "Tests"), std::invalid_argument) << name;
}
