/*
 * Creates a uniquely named directory and deletes its tree on destruction.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace sonvero::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sonvero-test-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Filesystem errors go to ec, so none escapes the destructor.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace sonvero::test
