/*
 * Keeps one list of waiting jobs per project and epoch, held by the installed context. enter()
 * appends an entry and hands back a ticket that points at it; destroying the ticket is what takes
 * the job out of line. wait_turn() sleeps on the entry's gate, which opens when the job ahead
 * leaves or wake() names the job.
 */
#include "jobs/project_queue.hpp"

#include <map>

#include "util/context_slot.hpp"

namespace sonvero {

// A project without jobs in line has no entry.
struct ProjectQueue::Lines::Impl {
    std::map<Key, Line> lines;
};

ProjectQueue::Lines::Lines() : impl(std::make_unique<Impl>()) {}
ProjectQueue::Lines::~Lines() = default;

std::map<ProjectQueue::Key, ProjectQueue::Line>& ProjectQueue::all_lines() {
    return ContextSlot<Lines>::get().impl->lines;
}

ProjectQueue::Line& ProjectQueue::line(const Key& key) { return all_lines()[key]; }

void ProjectQueue::drop_if_empty(const Key& key) {
    auto& lines = all_lines();
    auto it = lines.find(key);
    if (it != lines.end() && it->second.empty()) lines.erase(it);
}

std::shared_ptr<ProjectQueue::Ticket> ProjectQueue::enter(std::int64_t project_id, std::uint64_t epoch,
                                                          std::int64_t job_id) {
    const Key key{project_id, epoch};
    Line& l = line(key);
    l.emplace_back(job_id);
    // A std::list iterator stays valid while other entries come and go, so the ticket can keep it.
    return std::make_shared<Ticket>(key, std::prev(l.end()));
}

void ProjectQueue::wake(std::int64_t job_id) {
    for (auto& [key, l] : all_lines()) {
        for (auto& entry : l) {
            if (entry.job_id == job_id) entry.woken.open();
        }
    }
}

std::vector<std::int64_t> ProjectQueue::line_of(std::int64_t project_id) {
    std::vector<std::int64_t> out;
    for (const auto& [key, l] : all_lines()) {
        if (key.project_id != project_id) continue;
        for (const auto& entry : l) out.push_back(entry.job_id);
    }
    return out;
}

ProjectQueue::Ticket::~Ticket() {
    Line& l = line(key_);
    // Read before the erase, which invalidates entry_. A ticket leaving from the middle changes
    // nobody's turn, so it wakes no one.
    const bool was_first = entry_ == l.begin();
    l.erase(entry_);
    if (was_first && !l.empty()) l.front().woken.open();
    drop_if_empty(key_);
}

bool ProjectQueue::Ticket::is_first() const { return entry_ == line(key_).begin(); }

boost::asio::awaitable<void> ProjectQueue::Ticket::wait_turn(std::function<bool()> stop) {
    LoopGate& woken = entry_->woken;
    for (;;) {
        // Reset before the check: an opening after the check then still ends the wait.
        woken.reset();
        if (is_first() || stop()) co_return;
        co_await woken.wait();
    }
}

}  // namespace sonvero
