#pragma once
// What only tests call of the admin handlers (defined in admin.cc).

namespace brask::server {

// Removes every checker of the "health" report, so that one case's checkers do not reach the
// next.
void TEST_ClearHealthCheckers();

}  // namespace brask::server
