#pragma once
// Serialised answers the front end polls, kept for the state they were built from: a project's
// answers for its revision, a job's for the row it was read from. A poll that finds nothing
// changed costs a lookup, and one whose client holds the answer (If-None-Match) a 304; a write
// that knows what it changed carries the answer forward to the new revision itself.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records.hpp"

namespace sonvero {

class JsonWriter;
class Session;

// How an answer built from a project's rows is written: an object of the project's members
// with its segments under "segments" (when `head` is set), or the bare list of segments.
struct AnswerShape {
    char tag = '?';  // distinguishes the shapes' entity tags
    void (*head)(JsonWriter&, const Project&) = nullptr;
    void (*row)(JsonWriter&, const Segment&) = nullptr;
};

struct ProjectAnswer {
    const AnswerShape* shape = nullptr;
    std::int64_t project_id = 0;
    std::int64_t revision = 0;
    std::string body{};
    std::string etag{};
    // The segment list's place in body ('[' to ']'), and each row's object in answer order.
    std::size_t list_begin = 0;
    std::size_t list_end = 0;
    struct Row {
        std::int64_t id = 0;
        double start_time = 0.0;
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    std::vector<Row> rows{};

    std::string_view list() const { return std::string_view(body).substr(list_begin, list_end - list_begin); }
};

// A job's or a job list's answer with its tag.
struct TaggedAnswer {
    std::string body{};
    std::string etag{};
};

class AnswerCache {
public:
    AnswerCache();

    // The answer of this shape for the project's revision, if kept.
    std::shared_ptr<const ProjectAnswer> find(const AnswerShape& shape, std::int64_t project_id,
                                              std::int64_t revision);
    // Built from the project's rows as they are at `revision`, and kept.
    std::shared_ptr<const ProjectAnswer> build(const AnswerShape& shape, std::int64_t revision, const Project& project,
                                               const std::vector<Segment>& rows);
    // A commit took the project from `before` to `after` and changed, of its segments, only
    // these rows (each still in its place in start order), and the project's own row, now
    // `project`: the answers kept for `before` become those of `after` by rewriting those rows.
    // An answer a row cannot be rewritten in (gone, or moved in the order) is dropped.
    void advance(std::int64_t project_id, std::int64_t before, std::int64_t after, const Project& project,
                 const std::vector<Segment>& changed);
    void forget_project(std::int64_t project_id);

    // A job's answer for the row as read, built by `make` when the row is not the one kept.
    std::shared_ptr<const TaggedAnswer> job(const Job& row, const std::function<std::string()>& make);
    // The same for the list of a project's jobs.
    std::shared_ptr<const TaggedAnswer> job_list(std::int64_t project_id, const std::vector<Job>& rows,
                                                 const std::function<std::string()>& make);

    // How many answers of each kind are kept at most: the front end polls a project or two.
    static constexpr std::size_t kProjectAnswers = 6;
    static constexpr std::size_t kJobAnswers = 32;
    static constexpr std::size_t kJobLists = 6;

private:
    std::string project_etag(const AnswerShape& shape, std::int64_t project_id, std::int64_t revision) const;
    std::string next_job_etag(char kind);
    void keep(std::shared_ptr<const ProjectAnswer> answer);

    struct JobEntry {
        Job row{};
        std::shared_ptr<const TaggedAnswer> answer{};
    };
    struct JobListEntry {
        std::int64_t project_id = 0;
        std::vector<Job> rows{};
        std::shared_ptr<const TaggedAnswer> answer{};
    };
    // Most recently used first.
    std::list<std::shared_ptr<const ProjectAnswer>> projects_;
    std::list<JobEntry> jobs_;
    std::list<JobListEntry> job_lists_;
    // Revisions are stored and outlive the process; the answers' form may not (another
    // version), so every tag also names this instance.
    std::string instance_;
    std::uint64_t job_tags_ = 0;
};

// The cache of the service context.
AnswerCache& answer_cache();

// The project's answer of this shape as its rows are now: kept, or read in one read
// transaction and kept. nullptr when there is no such project.
std::shared_ptr<const ProjectAnswer> current_project_answer(Session& session, const AnswerShape& shape,
                                                            std::int64_t project_id);

}  // namespace sonvero
