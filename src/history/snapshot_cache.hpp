#pragma once
// The stored snapshot text of a project's segments as they are at a revision, kept for the few
// projects being edited: an edit's "after" text is the next edit's "before", and an undo compares
// the snapshot it restores with the rows' text as they are, without writing that text again.

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "history/edit_history.hpp"
#include "util/context_slot.hpp"

namespace sonvero {

class SnapshotCache {
public:
    using Snapshot = std::shared_ptr<const EditHistoryService::SnapshotText>;
    using Rows = std::shared_ptr<const std::vector<Segment>>;

    Snapshot find(std::int64_t project_id, std::int64_t revision) const {
        const Entry* e = entry(project_id, revision);
        return e ? e->snapshot : nullptr;
    }
    // The rows as list_segments reads them at that revision, when they were kept.
    Rows find_rows(std::int64_t project_id, std::int64_t revision) const {
        const Entry* e = entry(project_id, revision);
        return e ? e->rows : nullptr;
    }
    // The project's rows at `revision` make exactly this text, and are these rows when given
    // (one entry a project).
    void keep(std::int64_t project_id, std::int64_t revision, Snapshot snapshot, Rows rows = nullptr) {
        forget_project(project_id);
        if (!snapshot) return;
        entries_.push_front({project_id, revision, std::move(snapshot), std::move(rows)});
        while (entries_.size() > kEntries) entries_.pop_back();
    }
    void forget_project(std::int64_t project_id) {
        entries_.remove_if([&](const Entry& e) { return e.project_id == project_id; });
    }

    static constexpr std::size_t kEntries = 4;

private:
    struct Entry {
        std::int64_t project_id = 0;
        std::int64_t revision = 0;
        Snapshot snapshot{};
        Rows rows{};
    };
    const Entry* entry(std::int64_t project_id, std::int64_t revision) const {
        for (const auto& e : entries_)
            if (e.project_id == project_id) return e.revision == revision ? &e : nullptr;
        return nullptr;
    }
    std::list<Entry> entries_;
};

// The service context's cache; none outside a service context.
inline SnapshotCache* snapshot_cache() { return ContextSlot<SnapshotCache>::find(); }

}  // namespace sonvero
