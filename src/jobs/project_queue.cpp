#include "jobs/project_queue.hpp"

#include <unordered_map>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sonvero {

namespace {
// Every project's line; a project without jobs in line has no entry.
template <class Line>
std::unordered_map<std::int64_t, Line>& all_lines() {
    static std::unordered_map<std::int64_t, Line> lines;
    return lines;
}
}  // namespace

ProjectQueue::Line& ProjectQueue::line(std::int64_t project_id) { return all_lines<Line>()[project_id]; }

void ProjectQueue::drop_if_empty(std::int64_t project_id) {
    auto& lines = all_lines<Line>();
    auto it = lines.find(project_id);
    if (it != lines.end() && it->second.empty()) lines.erase(it);
}

std::shared_ptr<ProjectQueue::Ticket> ProjectQueue::enter(std::int64_t project_id, std::int64_t job_id) {
    Line& l = line(project_id);
    l.push_back(Entry{job_id, {}});
    return std::make_shared<Ticket>(project_id, std::prev(l.end()));
}

void ProjectQueue::wake(std::int64_t job_id) {
    for (auto& [project_id, l] : all_lines<Line>()) {
        for (auto& entry : l) {
            if (entry.job_id == job_id && entry.wake) entry.wake();
        }
    }
}

std::vector<std::int64_t> ProjectQueue::line_of(std::int64_t project_id) {
    std::vector<std::int64_t> out;
    auto& lines = all_lines<Line>();
    if (auto it = lines.find(project_id); it != lines.end()) {
        for (const auto& entry : it->second) out.push_back(entry.job_id);
    }
    return out;
}

ProjectQueue::Ticket::~Ticket() {
    Line& l = line(project_id_);
    const bool was_first = entry_ == l.begin();
    l.erase(entry_);
    if (was_first && !l.empty() && l.front().wake) l.front().wake();
    drop_if_empty(project_id_);
}

bool ProjectQueue::Ticket::is_first() const { return entry_ == line(project_id_).begin(); }

boost::asio::awaitable<void> ProjectQueue::Ticket::wait_turn(std::function<bool()> stop) {
    if (is_first() || stop()) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Cleared however this frame ends, so that nobody wakes a timer that is gone.
    struct WakeHook {
        explicit WakeHook(Entry& e) : entry(e) {}
        ~WakeHook() { entry.wake = nullptr; }
        Entry& entry;
    };
    WakeHook hook(*entry_);
    entry_->wake = [&timer] { timer.cancel(); };
    while (!is_first() && !stop()) {
        timer.expires_at(boost::asio::steady_timer::time_point::max());
        boost::system::error_code ignored;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
}

}  // namespace sonvero
