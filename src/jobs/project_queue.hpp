#pragma once
// Jobs of one project run one after another, in the order they were created; jobs of
// different projects run side by side. A job takes its place in its project's line when it
// is created (a ticket) and waits for its turn when its run begins, so the order does not
// depend on which creation response happens to be written first. A line belongs to one
// generation of a project id: a project created under the id of a deleted one has a line of
// its own and does not wait behind the old project's jobs. Loop thread only.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/loop_gate.hpp"

namespace sonvero {

class ProjectQueue {
public:
    class Ticket;
    // Every project's line, owned by the service context; the functions below use the one
    // installed. A ticket must not outlive it.
    class Lines;

    // Puts the job at the end of the line of its project's generation `epoch`.
    static std::shared_ptr<Ticket> enter(std::int64_t project_id, std::uint64_t epoch, std::int64_t job_id);
    // Lets a waiting job look at its stop condition again (it was cancelled, say).
    static void wake(std::int64_t job_id);
    // The jobs in the lines of a project id (older generations first), first one first.
    static std::vector<std::int64_t> line_of(std::int64_t project_id);

private:
    struct Entry {
        explicit Entry(std::int64_t id) : job_id(id) {}
        std::int64_t job_id;
        LoopGate woken;  // opened when the job may have reached its turn or its stop
    };
    using Line = std::list<Entry>;
    struct Key {
        std::int64_t project_id;
        std::uint64_t epoch;
        bool operator<(const Key& o) const {
            return project_id != o.project_id ? project_id < o.project_id : epoch < o.epoch;
        }
    };
    static std::map<Key, Line>& all_lines();
    static Line& line(const Key& key);
    static void drop_if_empty(const Key& key);
};

class ProjectQueue::Lines {
public:
    Lines();
    ~Lines();
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;

    struct Impl;
    std::unique_ptr<Impl> impl;
};

class ProjectQueue::Ticket {
public:
    Ticket(Key key, Line::iterator entry) : key_(key), entry_(entry) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // Leaves the line; the job behind, if any, is woken.
    ~Ticket();

    std::int64_t project_id() const { return key_.project_id; }
    std::uint64_t epoch() const { return key_.epoch; }
    bool is_first() const;
    // Returns once every job ahead has left the line, or as soon as stop() holds
    // (checked now and whenever the job is woken). Never throws for a cancelled wait.
    boost::asio::awaitable<void> wait_turn(std::function<bool()> stop);

private:
    Key key_;
    Line::iterator entry_;
};

}  // namespace sonvero
