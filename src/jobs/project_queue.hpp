#pragma once
// Jobs of one project run one after another, in the order they were created; jobs of
// different projects run side by side. A job takes its place in its project's line when it
// is created (a ticket) and waits for its turn when its run begins, so the order does not
// depend on which creation response happens to be written first. Loop thread only.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace sonvero {

class ProjectQueue {
public:
    class Ticket;

    // Puts the job at the end of its project's line.
    static std::shared_ptr<Ticket> enter(std::int64_t project_id, std::int64_t job_id);
    // Lets a waiting job look at its stop condition again (it was cancelled, say).
    static void wake(std::int64_t job_id);
    // The jobs in a project's line, first one first.
    static std::vector<std::int64_t> line_of(std::int64_t project_id);

private:
    struct Entry {
        std::int64_t job_id;
        std::function<void()> wake;  // set while the job waits
    };
    using Line = std::list<Entry>;
    static Line& line(std::int64_t project_id);
    static void drop_if_empty(std::int64_t project_id);
};

class ProjectQueue::Ticket {
public:
    Ticket(std::int64_t project_id, Line::iterator entry) : project_id_(project_id), entry_(entry) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // Leaves the line; the job behind, if any, is woken.
    ~Ticket();

    std::int64_t project_id() const { return project_id_; }
    bool is_first() const;
    // Returns once every job ahead has left the line, or as soon as stop() holds
    // (checked now and whenever the job is woken). Never throws for a cancelled wait.
    boost::asio::awaitable<void> wait_turn(std::function<bool()> stop);

private:
    std::int64_t project_id_;
    Line::iterator entry_;
};

}  // namespace sonvero
