#pragma once
// Per-language segment state: when a project's target language changes, the fields that
// belong to the language being left (translation, clip, status, voice role) are saved to its
// workspace.json and those of the language being entered are put back.

#include <cstdint>
#include <optional>
#include <string>

namespace sonvero {

class Session;

class WorkspaceService {
public:
    explicit WorkspaceService(Session& session);

    // True when a saved workspace for new_language was applied, false when the segments
    // started fresh. Commits the segment changes and the recomputed project status.
    bool switch_language(std::int64_t project_id, const std::string& old_language, const std::string& new_language);

    void save_workspace(std::int64_t project_id, const std::string& language);
    bool load_workspace(std::int64_t project_id, const std::string& language);
    void clear_workspace_data(std::int64_t project_id);

private:
    void update_project_status(std::int64_t project_id, const std::optional<std::string>& language);

    Session& session_;
    std::string base_path_;
};

}  // namespace sonvero
