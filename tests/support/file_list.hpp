#pragma once
// Listing what a test left on disk. Header only.

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace sonvero::test {

// Paths of the regular files anywhere under dir (none when it does not exist).
inline std::vector<std::string> regular_files_under(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) out.push_back(it->path().string());
    return out;
}

}  // namespace sonvero::test
