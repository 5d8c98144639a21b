// The host's sending side of one session's inbox.
#pragma once

#include <utility>

#include "async/queue.hpp"
#include "session/session_msg.hpp"

namespace tqv_core::host {

class SessionInbox {
 public:
  explicit SessionInbox(async::QueueSender<session::SessionMsg> tx) : tx_(std::move(tx)) {}

  // Dropped when the session task has gone.
  void post(session::SessionMsg::Body msg) const { tx_.send(session::SessionMsg{std::move(msg)}); }

 private:
  async::QueueSender<session::SessionMsg> tx_;
};

}  // namespace tqv_core::host
