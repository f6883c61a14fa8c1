/*
 * Turns a job's progress and log text into a display that is redrawn in place on a terminal and
 * printed line by line elsewhere. For each stage the calls run begin, update for each report, then
 * end; begin resets the state that the other two build on. draw writes both forms of the progress
 * display and takes its text from the formatting functions, which keep no state. The time left is
 * reckoned from the first progress a stage reports, not from zero.
 */
#include "cli/progress.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace sonvero::cli {

namespace {
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The small addend undoes floating-point error: 0.29 * 100 comes out just below 29 and would show
// as 28. Otherwise the value is rounded down, so 0.999 shows as 99.
int percent(double progress) { return static_cast<int>(std::floor(std::clamp(progress, 0.0, 1.0) * 100.0 + 1e-9)); }

// Cuts to at most `width` characters without splitting a UTF-8 sequence.
std::string fit(const std::string& text, int width) {
    if (width <= 0) return {};
    std::size_t chars = 0, i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes of the form 10xxxxxx continue a character and are not counted. The loop stops at
        // the lead byte of the first character too many, which leaves the one before it whole.
        if ((c & 0xC0) != 0x80) {
            if (chars == static_cast<std::size_t>(width)) break;
            ++chars;
        }
        ++i;
    }
    return text.substr(0, i);
}
}  // namespace

std::string format_clock(double seconds) {
    // The negated comparison turns NaN into 0 as well as negative values.
    if (!(seconds >= 0)) seconds = 0;
    auto total = static_cast<long long>(std::floor(seconds));
    char buf[32];
    if (total >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", total / 60, total % 60);
    return buf;
}

// A stage first seen at 0.5 that reaches 0.6 after 10 s gained a tenth in that time, so the
// remaining 0.4 takes 40 s. Reckoned from zero it would be under 7 s.
std::optional<double> estimate_left(double progress, double elapsed_seconds, double start_progress) {
    if (progress >= 1.0) return 0.0;
    const double gained = progress - start_progress;
    if (!(gained >= 0.01) || !(elapsed_seconds > 0)) return std::nullopt;
    return (1.0 - progress) * elapsed_seconds / gained;
}

std::string last_log_message(const std::string& logs) {
    auto end = logs.find_last_not_of("\r\n");
    if (end == std::string::npos) return {};
    auto start = logs.rfind('\n', end);
    std::string line = logs.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
    // The stamp is recognised by its brackets and space at positions 0, 9 and 10; the digits are
    // not checked, and a line that is nothing but a stamp is kept.
    if (line.size() > 11 && line[0] == '[' && line[9] == ']' && line[10] == ' ') line = line.substr(11);
    return line;
}

std::string bar_line(const std::string& stage, double progress, double elapsed, int bar_width,
                     double start_progress) {
    const int pct = percent(progress);
    // With 20 cells, 45 % fills 20 * 45 / 100 = 9. The division rounds down, so the last cell
    // fills only at 100 %.
    const int filled = bar_width * pct / 100;
    std::string bar = "[" + std::string(filled, '#') + std::string(bar_width - filled, '-') + "]";
    char head[64];
    std::snprintf(head, sizeof head, "%-12s %s %3d%%", stage.c_str(), bar.c_str(), pct);
    std::string line = std::string(head) + "  " + format_clock(elapsed) + " elapsed";
    if (auto left = estimate_left(progress, elapsed, start_progress); left && progress < 1.0)
        line += ", about " + format_clock(*left) + " left";
    return line;
}

std::string plain_line(const std::string& stage, double progress, double elapsed, const std::string& message,
                       double start_progress) {
    std::string line = stage + " " + std::to_string(percent(progress)) + "% elapsed " + format_clock(elapsed);
    if (auto left = estimate_left(progress, elapsed, start_progress)) line += " left " + format_clock(*left);
    if (!message.empty()) line += ": " + message;
    return line;
}

double ProgressView::elapsed() const { return now_seconds() - started_; }

void ProgressView::begin(const std::string& stage) {
    stage_ = stage;
    started_ = now_seconds();
    progress_ = 0.0;
    start_progress_.reset();
    message_.clear();
    shown_percent_ = -1;
    shown_message_.clear();
    // The stage's first draw must not move the cursor up, or it would overwrite the previous
    // stage's bar.
    drawn_ = false;
    draw(false);
}

void ProgressView::update(double progress, const std::string& logs) {
    if (!start_progress_) start_progress_ = progress;
    progress_ = std::max(progress_, progress);
    message_ = last_log_message(logs);
    if (terminal_) {
        draw(false);  // the clocks move even when the job does not
    } else if (percent(progress_) != shown_percent_ || message_ != shown_message_) {
        draw(false);
    }
}

void ProgressView::end(const std::string& status) {
    if (status == "done") progress_ = 1.0;
    if (terminal_) {
        draw(true);  // the next bar takes the emptied log line
    } else {
        std::fprintf(out_, "%s %s after %s\n", stage_.c_str(), status.c_str(), format_clock(elapsed()).c_str());
    }
    std::fflush(out_);
}

void ProgressView::draw(bool final) {
    const double secs = elapsed();
    if (!terminal_) {
        std::fprintf(out_, "%s\n", plain_line(stage_, progress_, secs, message_, start_progress_.value_or(0.0)).c_str());
        shown_percent_ = percent(progress_);
        shown_message_ = message_;
        std::fflush(out_);
        return;
    }
    // A width of 80 gives a bar of 30 cells; the limits are reached at widths of 60 and 90.
    const int bar_width = std::clamp(width_ - 50, 10, 40);
    // Two lines: the bar, and the last log line beneath it; redrawn in place.
    if (drawn_) std::fprintf(out_, "\r\033[1A");
    // Both lines are cut to width_ - 1 characters, because a wrapped line would take an extra row
    // and moving up one row would no longer reach the bar.
    std::fprintf(out_, "\r\033[K%s\n\r\033[K", fit(bar_line(stage_, progress_, secs, bar_width, start_progress_.value_or(0.0)), width_ - 1).c_str());
    if (!final) std::fprintf(out_, "  %s", fit(message_, width_ - 3).c_str());
    drawn_ = true;
    std::fflush(out_);
}

}  // namespace sonvero::cli
