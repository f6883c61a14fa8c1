#pragma once
// Before a dub creates anything: what the service says would stop it, from what its providers
// support on this machine (GET /api/v1/capabilities with the dub's languages).

#include <string>
#include <vector>

#include "cli/client.hpp"
#include "cli/commands.hpp"

namespace sonvero::cli {

// The query that asks about this dub's stages: its target, its source when given, and the
// separation when the background is kept.
std::string capabilities_query(const DubOptions& options);

// One message per stage that cannot run, each naming what is installed; empty when none.
std::vector<std::string> dub_blockers(const Client& client, const DubOptions& options);

}  // namespace sonvero::cli
