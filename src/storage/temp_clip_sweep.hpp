#pragma once
// What a crash leaves in the language directories' segments/ folders: hidden temporary clips
// that were never renamed into place. Swept once at start-up.

#include <filesystem>
#include <stop_token>

namespace sonvero {

// Removes the leftover hidden temporary files (util/temp_file.hpp, is_leftover_temp_name) in
// every base_path/<project>/<language>/segments/ and base_path/<project>/audio/ directory
// (where the separation writes its tracks), and the project directories set
// aside for removal by an earlier process (DELETED_DIR_PREFIX), and nothing else; returns how
// many clips went. A file or directory that cannot be read or removed is logged and passed over. Ends
// early once `stop` is requested. Any thread.
int remove_leftover_temp_clips(const std::filesystem::path& base_path, std::stop_token stop = {});

}  // namespace sonvero
