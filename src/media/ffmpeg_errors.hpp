#pragma once
// What to keep of a failed ffmpeg run's standard error: the program prints its banner, build
// configuration and stream listing first and its reason last. Error messages carry one line;
// the whole text belongs in the process log.

#include <string>
#include <string_view>

namespace sonvero {

// One line saying why ffmpeg failed, as valid UTF-8: the lines of its standard error that are
// neither routine output (banner, configuration, library versions, stream listings, progress)
// nor advice ("To ignore this, ..."), joined with "; " (the first two and the last two when
// there are more); the last line when nothing else is left.
std::string ffmpeg_failure_cause(std::string_view stderr_text);

// True when ffmpeg failed because its input has no audio stream to take.
bool ffmpeg_found_no_audio(std::string_view stderr_text);

}  // namespace sonvero
