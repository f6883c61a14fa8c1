#pragma once
// Per-language segment state: when a project's target language changes, the fields that
// belong to the language being left (translation, clip, status, voice role) are saved to its
// workspace.json and those of the language being entered are put back.

#include <cstdint>
#include <optional>
#include <string>

namespace sonvero {

class Session;
class WriteTransaction;

// Works in the caller's transaction and never commits: a switch is one transaction. The file
// of the language left is written (renamed into place) before that commit and holds exactly
// the rows as they stand, so a crash at any point leaves file and rows agreeing.
class WorkspaceService {
public:
    explicit WorkspaceService(WriteTransaction& tx);

    // True when a saved workspace for new_language was applied, false when the segments
    // started fresh. Also recomputes the project status; the caller stores the new language.
    bool switch_language(std::int64_t project_id, const std::string& old_language, const std::string& new_language);

    void save_workspace(std::int64_t project_id, const std::string& language);
    // Clip paths are restored only when they name a file in the language's own segments
    // directory; an unreadable file counts as none.
    bool load_workspace(std::int64_t project_id, const std::string& language);
    void clear_workspace_data(std::int64_t project_id);

private:
    void update_project_status(std::int64_t project_id, const std::optional<std::string>& language);

    WriteTransaction& tx_;
    Session& session_;
    std::string base_path_;
};

}  // namespace sonvero
