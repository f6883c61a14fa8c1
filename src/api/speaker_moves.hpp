#pragma once
// A segment moved to another speaker by a segment edit.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/records.hpp"

namespace sonvero {

class WriteTransaction;

// Gives the segment the speaker `label` (null: none) in the transaction, answering 400 for a
// label the project has no speaker for, and clears its clip when that changes the voice that
// speaks it (the caller writes the row). Returns the change for the edit's action data.
nlohmann::ordered_json move_segment_to_speaker(WriteTransaction& tx, Segment& seg,
                                               const std::optional<std::string>& label);

}  // namespace sonvero
