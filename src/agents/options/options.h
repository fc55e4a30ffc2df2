// Whether the supervisor started this process (then the frame takes no instance lock). Any
// thread.
#pragma once

namespace bm::options {

// True when the environment variable __BM_SUPERVISOR is set and not empty. The first call in the
// process writes the debug line "IsSupervisorChild true" (or false), once even when several
// threads ask at the same time.
bool IsSupervisorChild();

}  // namespace bm::options
