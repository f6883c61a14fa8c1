/*
 * Keeps one process-wide check; installing null makes may_suspend() return true again.
 */
#include "util/suspend_check.hpp"

namespace sonvero {

namespace {
SuspendCheck g_check = nullptr;
}

void set_suspend_check(SuspendCheck check) { g_check = check; }

bool may_suspend() { return g_check == nullptr || g_check(); }

}  // namespace sonvero
