// The seam through which the host service starts one session task per
// incoming request, before any consent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/queue.hpp"
#include "host/session_event.hpp"
#include "platform/platform.hpp"
#include "records/signal_msg.hpp"
#include "session/session_msg.hpp"

namespace tqv_crypto::identity {
class IdentityKey;
}

namespace tqv_core::host {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // a relay secret: never logged

  bool operator==(const IceServer&) const = default;
};

// The start arguments of one session task.
struct SessionParams {
  std::string session_id;
  std::string from_id;
  std::vector<IceServer> ice_servers;
  std::optional<std::string> from_pub;  // the key the viewer presented, unconfirmed
  platform::PlatformPtr platform;
  async::QueueSender<records::SignalOut> signal_out;
  async::QueueSender<SessionEvent> events;
  std::shared_ptr<const tqv_crypto::identity::IdentityKey> identity;
  bool force_relay = false;
};

class SessionStarter {
 public:
  virtual ~SessionStarter() = default;
  // Starts the task detached. It reads `inbox` until a Close or Denied
  // arrives or every sender is gone; `inbox_sender` is its own sender for
  // its sub-tasks.
  virtual void start(SessionParams params, async::QueueReceiver<session::SessionMsg> inbox,
                     async::QueueSender<session::SessionMsg> inbox_sender) = 0;
};

}  // namespace tqv_core::host
