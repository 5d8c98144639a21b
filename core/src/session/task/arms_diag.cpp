// The viewer's diagnostics request: at most one collection per session; the
// task answers on its own and is not awaited.
#include "session/task/diag_task.hpp"
#include "session/task/running.hpp"

namespace tqv_core::session {

void Running::on_diag() { start_diag(rt_.executor, *rt_.blocking, s_, control_); }

}  // namespace tqv_core::session
