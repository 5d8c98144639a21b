// The host clipboard around authorisation.
#include "session/task/running.hpp"

#include "clip/watcher.hpp"

namespace tqv_core::session {

namespace asio = boost::asio;

asio::awaitable<void> Running::clip_on_authorized() {
  // What the host clipboard holds now is not offered to the viewer. A text
  // the viewer sent while this read waited is newer: it stays the known one,
  // and so does one whose write had not reached the clipboard by the read.
  auto platform = s_->platform;
  const auto writes = [this] { return s_->clip ? s_->clip->write_count() : clip::ClipSession::WriteCount{}; };
  const auto writes_before = writes();
  const auto known_before = s_->last_clip_text->get();
  auto read_text = [platform] { return platform->clipboard_text(); };
  auto text = co_await blocking(std::move(read_text));
  const bool no_write_between = clip::ClipSession::WriteCount::none_between(writes_before, writes());
  s_->last_clip_text->with([&](std::optional<std::string>& last) {
    if (no_write_between && last == known_before) last = std::move(text);
  });
  if (!s_->clip) co_return;
  co_await s_->clip->snapshot_clipboard();
  // The watcher needs a channel to talk on; a second authorisation starts
  // another one, which shares the first one's memory of what was sent.
  if (!control_) co_return;
  clip::WatchShared watch{s_->clip, s_->last_clip_text, clip_end_.subscribe()};
  clip_watchers_.push_back(
      async::spawn(rt_.executor, clip::watch_host_clipboard(s_->clip->control(), std::move(watch)), "clip_watcher"));
}

}  // namespace tqv_core::session
