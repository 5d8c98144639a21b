// The host clipboard around authorisation.
#include "session/task/running.hpp"

namespace tqv_core::session {

namespace asio = boost::asio;

asio::awaitable<void> Running::clip_on_authorized() {
  // What the host clipboard holds now is not offered to the viewer.
  auto platform = s_->platform;
  auto read_text = [platform] { return platform->clipboard_text(); };
  auto text = co_await blocking(std::move(read_text));
  {
    std::lock_guard lock(s_->last_clip_mutex);
    s_->last_clip_text = std::move(text);
  }
  // The clipboard snapshot and the host-clipboard watcher start here.
}

}  // namespace tqv_core::session
