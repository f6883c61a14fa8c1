/*
 * Keeps finished JSON answers in memory, each with an etag, so that an unchanged project, job or
 * job list is not written out again. A project answer is valid for one revision, while job answers
 * are checked by comparing the database rows they were made from. A read looks for the current
 * revision and builds the body on a miss; after a change, advance() carries kept bodies to the new
 * revision by replacing just the changed rows. The lists have the most recently used entry in
 * front and are cut at the back. No lock is taken here, so calls on one cache must not overlap.
 */
#include "api/answer_cache.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <unordered_map>

#include "storage/database.hpp"
#include "storage/sqlite.hpp"
#include "util/context_slot.hpp"
#include "util/json_writer.hpp"

namespace sonvero {

namespace {

// A read transaction: what is read inside it is one commit's state, whatever commits meanwhile.
class ReadSnapshot {
public:
    // SQLite refuses a BEGIN inside an open transaction, so when the session is already in a write
    // transaction that one is used and nothing is begun here. A plain BEGIN takes its snapshot at
    // the first read that follows, not at the BEGIN itself.
    explicit ReadSnapshot(Session& session) : conn_(session.in_write_transaction() ? nullptr : &session.conn()) {
        if (conn_) conn_->exec("BEGIN");
    }
    ~ReadSnapshot() {
        try {
            // SQLite can end a transaction by itself after some errors, and a ROLLBACK would then
            // fail, hence the check. Nothing may escape from the destructor, which can run while
            // another exception is unwinding.
            if (conn_ && !conn_->autocommit()) conn_->exec("ROLLBACK");
        } catch (...) {
            // nothing was written
        }
    }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

private:
    Connection* conn_;
};

template <class List>
void trim_to(List& list, std::size_t size) {
    while (list.size() > size) list.pop_back();
}

// The answer of the entry `is_for` picks when `current` says it still holds (moved to the front),
// or null; an entry that no longer holds is dropped.
template <class List, class IsFor, class Current>
std::shared_ptr<const TaggedAnswer> recent_answer(List& list, IsFor is_for, Current current) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (!is_for(*it)) continue;
        if (!current(*it)) {
            // Removing the stale entry lets the caller push its replacement without leaving two
            // for the same key.
            list.erase(it);
            return nullptr;
        }
        // Relinks the node without copying the entry, and marks it as the last to be trimmed.
        list.splice(list.begin(), list, it);
        return list.front().answer;
    }
    return nullptr;
}

// Orders by start time and, for equal times, by id: (12.0, 7) comes before (12.0, 9). Exact
// comparison of the doubles is meant, as only identical times count as a tie.
bool answer_order(double start_a, std::int64_t id_a, double start_b, std::int64_t id_b) {
    return start_a != start_b ? start_a < start_b : id_a < id_b;
}

// `old` with the changed rows written anew and the project's members from `project`; nullptr
// when a changed row is not in it or no longer stands between its neighbours.
std::shared_ptr<ProjectAnswer> rewrite_rows(const ProjectAnswer& old, const Project& project,
                                            const std::vector<Segment>& changed) {
    std::unordered_map<std::int64_t, const Segment*> by_id;
    for (const auto& seg : changed) by_id[seg.id] = &seg;
    const std::size_t n = old.rows.size();
    std::vector<const Segment*> replaced(n, nullptr);
    std::size_t found = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto it = by_id.find(old.rows[i].id);
        if (it == by_id.end()) continue;
        replaced[i] = it->second;
        ++found;
    }
    // With three ids changed and two found, the third has no place in the old body, so patching is
    // given up.
    if (found != by_id.size()) return nullptr;
    // Takes a neighbour's new start when that row has changed as well, so rows moved together are
    // compared by their new times.
    const auto start_at = [&](std::size_t i) { return replaced[i] ? replaced[i]->start_time : old.rows[i].start_time; };
    for (std::size_t i = 0; i < n; ++i) {
        if (!replaced[i]) continue;
        const auto& seg = *replaced[i];
        // Only pairs touching a changed row need checking, the others keep their old order. With
        // starts 1.0, 4.0 and 9.0, moving the middle row to 9.5 fails against 9.0 and the answer
        // is not patched.
        if (i > 0 && !answer_order(start_at(i - 1), old.rows[i - 1].id, seg.start_time, seg.id)) return nullptr;
        if (i + 1 < n && !answer_order(seg.start_time, seg.id, start_at(i + 1), old.rows[i + 1].id)) return nullptr;
    }

    // Revision and etag are left unset here; advance() fills them in before the answer is put in
    // the cache.
    auto out = std::make_shared<ProjectAnswer>();
    out->shape = old.shape;
    out->project_id = old.project_id;
    std::string& body = out->body;
    body.reserve(old.body.size() + 1024);
    if (old.shape->head) {
        JsonWriter head;
        head.begin_object();
        old.shape->head(head, project);
        head.key("segments");
        // The text taken ends after the "segments" key with the object still open. The closing
        // brace arrives with the old tail appended at the end, so this head must be written just
        // as build() writes it.
        body = head.take();
    }
    out->list_begin = body.size();
    out->rows.reserve(n);
    std::size_t copied = old.list_begin;  // old.body is copied up to here
    for (std::size_t i = 0; i < n; ++i) {
        const auto& row = old.rows[i];
        if (!replaced[i]) {
            // An unchanged row is not copied yet, but its future place is known. With 120 bytes in
            // body, old text copied up to 100 and the row at 130 to 180, it will lie at 150 to
            // 200.
            const std::size_t begin = body.size() + (row.begin - copied);
            out->rows.push_back({row.id, row.start_time, begin, begin + (row.end - row.begin)});
            continue;
        }
        // Copies in one go everything since the last changed row: the unchanged rows, the commas
        // and, the first time, the opening bracket.
        body.append(old.body, copied, row.begin - copied);
        JsonWriter w;
        old.shape->row(w, *replaced[i]);
        const std::size_t begin = body.size();
        body += w.text();
        out->rows.push_back({row.id, replaced[i]->start_time, begin, body.size()});
        // Skips the row's old text, which has just been replaced.
        copied = row.end;
    }
    body.append(old.body, copied, old.list_end - copied);
    out->list_end = body.size();
    body.append(old.body, old.list_end, std::string::npos);
    return out;
}

}  // namespace

// A random part of every etag, so that tags handed out by another instance, whose job counter also
// started over, are not taken for this one's.
AnswerCache::AnswerCache() {
    std::random_device random;
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(random()));
    instance_ = text;
}

// Tag x, project 12, revision 40 and instance 0a1b2c3d give "x-12-40-0a1b2c3d"; the double quotes
// belong to the value, as HTTP requires.
std::string AnswerCache::project_etag(const AnswerShape& shape, std::int64_t project_id, std::int64_t revision) const {
    return "\"" + std::string(1, shape.tag) + "-" + std::to_string(project_id) + "-" + std::to_string(revision) + "-" +
           instance_ + "\"";
}

// Jobs are tagged from a counter, so every newly made answer gets a new tag, even if its text
// equals an earlier one.
std::string AnswerCache::next_job_etag(char kind) {
    return "\"" + std::string(1, kind) + "-" + std::to_string(++job_tags_) + "-" + instance_ + "\"";
}

std::shared_ptr<const ProjectAnswer> AnswerCache::find(const AnswerShape& shape, std::int64_t project_id,
                                                        std::int64_t revision) {
    for (auto it = projects_.begin(); it != projects_.end(); ++it) {
        const auto& a = **it;
        // Shapes are told apart by address, so callers must pass the same long-lived object each
        // time and not a copy.
        if (a.shape != &shape || a.project_id != project_id) continue;
        if (a.revision != revision) return nullptr;
        projects_.splice(projects_.begin(), projects_, it);
        return projects_.front();
    }
    return nullptr;
}

void AnswerCache::keep(std::shared_ptr<const ProjectAnswer> answer) {
    // One answer of a shape per project: an older revision is never asked for again.
    projects_.remove_if([&](const auto& a) { return a->shape == answer->shape && a->project_id == answer->project_id; });
    projects_.push_front(std::move(answer));
    trim_to(projects_, kProjectAnswers);
}

std::shared_ptr<const ProjectAnswer> AnswerCache::build(const AnswerShape& shape, std::int64_t revision,
                                                        const Project& project, const std::vector<Segment>& rows) {
    auto a = std::make_shared<ProjectAnswer>();
    a->shape = &shape;
    a->project_id = project.id;
    a->revision = revision;
    JsonWriter w;
    w.reserve(512 + rows.size() * 340);
    if (shape.head) {
        w.begin_object();
        shape.head(w, project);
        w.key("segments");
    }
    // list_begin lies just before the opening bracket and list_end just after the closing one;
    // rewrite_rows() relies on both to cut the list out of the body.
    a->list_begin = w.text().size();
    w.begin_array();
    a->rows.reserve(rows.size());
    for (const auto& seg : rows) {
        const std::size_t written = w.text().size();
        shape.row(w, seg);
        // The object starts after the separator the writer puts before it.
        a->rows.push_back({seg.id, seg.start_time, w.text().find('{', written), w.text().size()});
    }
    w.end_array();
    a->list_end = w.text().size();
    if (shape.head) w.end_object();
    a->body = w.take();
    a->etag = project_etag(shape, project.id, revision);
    keep(a);
    return a;
}

// To be called with the project and rows as they stand after the change. Kept answers are replaced
// and never edited, so a reader still holding the old one is not disturbed.
void AnswerCache::advance(std::int64_t project_id, std::int64_t before, std::int64_t after, const Project& project,
                          const std::vector<Segment>& changed) {
    for (auto it = projects_.begin(); it != projects_.end();) {
        const auto& old = **it;
        std::shared_ptr<ProjectAnswer> next;
        // An answer at any other revision may lack changes that are not in the list, so it is
        // dropped below and built afresh when next asked for.
        if (old.project_id == project_id && old.revision == before) {
            next = rewrite_rows(old, project, changed);
            if (next) {
                next->revision = after;
                next->etag = project_etag(*next->shape, project_id, after);
            }
        }
        if (next) {
            *it = std::move(next);
            ++it;
        } else if (old.project_id == project_id) {
            it = projects_.erase(it);
        } else {
            ++it;
        }
    }
}

void AnswerCache::forget_project(std::int64_t project_id) {
    projects_.remove_if([&](const auto& a) { return a->project_id == project_id; });
    jobs_.remove_if([&](const JobEntry& e) { return e.row.project_id == project_id; });
    job_lists_.remove_if([&](const JobListEntry& e) { return e.project_id == project_id; });
}

// make runs only when no kept answer was made from an equal row. If it throws, nothing is stored
// and the next call tries again.
std::shared_ptr<const TaggedAnswer> AnswerCache::job(const Job& row, const std::function<std::string()>& make) {
    if (auto kept = recent_answer(
            jobs_, [&](const JobEntry& e) { return e.row.id == row.id; },
            [&](const JobEntry& e) { return e.row == row; }))
        return kept;
    auto answer = std::make_shared<const TaggedAnswer>(TaggedAnswer{make(), next_job_etag('j')});
    jobs_.push_front(JobEntry{row, answer});
    trim_to(jobs_, kJobAnswers);
    return answer;
}

std::shared_ptr<const TaggedAnswer> AnswerCache::job_list(std::int64_t project_id, const std::vector<Job>& rows,
                                                          const std::function<std::string()>& make) {
    if (auto kept = recent_answer(
            job_lists_, [&](const JobListEntry& e) { return e.project_id == project_id; },
            [&](const JobListEntry& e) { return e.rows == rows; }))
        return kept;
    auto answer = std::make_shared<const TaggedAnswer>(TaggedAnswer{make(), next_job_etag('l')});
    job_lists_.push_front(JobListEntry{project_id, rows, answer});
    trim_to(job_lists_, kJobLists);
    return answer;
}

AnswerCache& answer_cache() { return ContextSlot<AnswerCache>::get(); }

std::shared_ptr<const ProjectAnswer> current_project_answer(Session& session, const AnswerShape& shape,
                                                            std::int64_t project_id) {
    AnswerCache& cache = answer_cache();
    // A single read is enough here: a kept body already belongs to exactly the revision it is
    // filed under.
    if (const auto state = get_project_state(session, project_id))
        if (auto kept = cache.find(shape, project_id, state->revision)) return kept;
    // The rows and the revision they are kept under come from one commit: a body built from
    // older rows never goes under a newer revision.
    ReadSnapshot snapshot(session);
    const auto project = get_project(session, project_id);
    if (!project) return nullptr;
    // Read again inside the snapshot, because a commit may have moved the revision on since the
    // first look.
    const auto state = get_project_state(session, project_id);
    if (!state) throw std::runtime_error("Project " + std::to_string(project_id) + " has no recorded state");
    return cache.build(shape, state->revision, *project, list_segments(session, project_id));
}

}  // namespace sonvero
