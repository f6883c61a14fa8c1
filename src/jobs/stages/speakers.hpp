#pragma once
// The speaker pass: who speaks each of the project's segments, as a job of its own and as the
// last step of a recognition or subtitle import of a multi-speaker project.

#include <boost/asio/awaitable.hpp>

namespace sonvero {

class Session;
struct Job;

// Decodes the video's sound once (16 kHz mono), measures each segment's voice, groups them
// into speakers and stores the project's speakers and mapping, keeping the names and roles
// of voices it knew. Moves the job's progress from `from` to `to`; returns early (the job
// marked cancelled) when it is cancelled. A segment whose voice changes by it loses its clip.
boost::asio::awaitable<void> run_speaker_pass(Job& job, Session& db, double from, double to);

}  // namespace sonvero
