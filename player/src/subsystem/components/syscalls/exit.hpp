// The process-wide ExitDialog request, set by the syscall on the VM thread and
// taken once per frame by the frame loop.
#pragma once

namespace velk {

void set_exit_request();
// Returns the request and clears it.
bool take_exit_request();

}  // namespace velk
