#pragma once
// What to keep of a failed ffmpeg run's standard error: the program prints its banner, build
// configuration and stream listing first and its reason last.

#include <string>
#include <string_view>

namespace sonvero {

// The last lines of ffmpeg's standard error that say why it failed (banner, configuration,
// library versions, stream listings and progress lines left out), as valid UTF-8; the last
// lines as they are when nothing else is left.
std::string ffmpeg_failure_cause(std::string_view stderr_text);

}  // namespace sonvero
