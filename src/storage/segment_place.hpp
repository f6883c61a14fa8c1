#pragma once
// Where a segment stands among its project's rows, read without reading the other rows.

#include <cstddef>
#include <optional>

#include "storage/records.hpp"

namespace sonvero {

// A segment's place in ascending start time (ties by id): how many rows come before it, the
// rows just before and after it in that order, and the nearest rows whose start time is
// strictly earlier and strictly later (the first by id among equals).
struct SegmentPlace {
    std::size_t index = 0;
    std::optional<Segment> previous{};
    std::optional<Segment> next{};
    std::optional<Segment> earlier{};
    std::optional<Segment> later{};
};
SegmentPlace get_segment_place(Session& s, const Segment& seg);

}  // namespace sonvero
