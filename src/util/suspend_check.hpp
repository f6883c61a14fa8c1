#pragma once
// The await helpers check, in debug builds, that suspending now is allowed (no write
// transaction held across a suspension). util/ knows nothing of the database, so the layer
// that does installs the check.

namespace sonvero {

using SuspendCheck = bool (*)();

void set_suspend_check(SuspendCheck check);
// True when no check is installed or the installed one allows suspending.
bool may_suspend();

}  // namespace sonvero
