// The viewer's diagnostics request.
#include "log/log.hpp"
#include "session/task/running.hpp"

namespace tqv_core::session {

void Running::on_diag() {
  TQV_DEBUG("tqv_core::session", "sesja {}: diagnostyka jeszcze nieobslugiwana", s_->session_id);
}

}  // namespace tqv_core::session
