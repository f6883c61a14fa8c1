#pragma once
// Progress of the running stage: a bar per stage on a terminal (name, percentage, elapsed
// time, time left, the job's last log line beneath), one plain line per change otherwise.

#include <cstdio>
#include <optional>
#include <string>

namespace sonvero::cli {

// "0:07", "12:34", "1:02:03".
std::string format_clock(double seconds);
// Time left at the pace the stage kept so far: the progress gained since the stage started
// (from start_progress, where it stood then) over the time that took. Nullopt until the stage
// has gained 1 %.
std::optional<double> estimate_left(double progress, double elapsed_seconds, double start_progress = 0.0);
// The message of a job log line without its "[HH:MM:SS] " stamp.
std::string last_log_message(const std::string& logs);

// "Recognition  [#########-----------]  45%  0:09 elapsed, about 0:11 left"
std::string bar_line(const std::string& stage, double progress, double elapsed, int bar_width,
                     double start_progress = 0.0);
// "Recognition 45% elapsed 0:09 left 0:11: <log message>"
std::string plain_line(const std::string& stage, double progress, double elapsed, const std::string& message,
                       double start_progress = 0.0);

class ProgressView {
public:
    ProgressView(std::FILE* out, bool terminal, int width = 80) : out_(out), terminal_(terminal), width_(width) {}

    // A new stage starts: its bar opens below the earlier ones.
    void begin(const std::string& stage);
    // The shown progress never goes back.
    void update(double progress, const std::string& logs);
    // Final state of the stage ("done", "failed", "cancelled").
    void end(const std::string& status);

private:
    void draw(bool final);
    double elapsed() const;

    std::FILE* out_;
    bool terminal_;
    int width_;
    std::string stage_;
    double started_ = 0.0;
    double progress_ = 0.0;
    std::optional<double> start_progress_;  // the first progress the stage reported
    std::string message_;
    int shown_percent_ = -1;
    std::string shown_message_;
    bool drawn_ = false;
};

}  // namespace sonvero::cli
