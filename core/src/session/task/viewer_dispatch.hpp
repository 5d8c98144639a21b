// What each admitted viewer message does: a report to the host service, a
// request on the session's own inbox, injected input, a clipboard write or a
// platform call. Runs on the control reader's task, one message at a time.
#pragma once

#include "async/queue.hpp"
#include "records/host_msg.hpp"
#include "records/viewer_msg.hpp"
#include "session/session_msg.hpp"
#include "session/task/session_shared.hpp"

namespace tqv_core::session {

void dispatch_viewer_msg(SessionShared& s, const async::QueueSender<SessionMsg>& inbox, records::ViewerMsg msg);

// The displays message: the list, the active display (none while all are
// streamed together) and whether all can be streamed together.
records::HostMsg displays_msg(SessionShared& s);

}  // namespace tqv_core::session
