/*
 * Presents the control channel to the clipboard exchange as a channel handle that can only send
 * text, and empties a clipboard channel nobody else reads. The handle shares ownership of the
 * control channel, and the drain task holds its own handle until the stream ends.
 */
#include "session/task/clip_link.hpp"

#include "async/runtime.hpp"

namespace tqv_core::session {

namespace {

namespace asio = boost::asio;

class ControlHandle final : public clip::ChannelHandle {
 public:
  explicit ControlHandle(ControlChannelPtr control) : control_(std::move(control)) {}
  asio::awaitable<clip::SendResult> send_text(std::string text) override { co_return control_->send_text(text); }
  asio::awaitable<clip::SendResult> send_binary(std::vector<std::uint8_t>) override {
    co_return std::unexpected(std::string("control: binary messages are not sent here"));
  }
  // Ends at once, as an exhausted stream would: incoming control messages belong to the control
  // reader, not to this handle.
  asio::awaitable<std::optional<clip::ChannelMessage>> next() override { co_return std::nullopt; }

 private:
  ControlChannelPtr control_;
};

asio::awaitable<void> drain(clip::ChannelHandlePtr bin) {
  // Stops either when the stream yields nothing more or at an explicit close notice; other
  // messages are discarded as the next one is read.
  while (auto msg = co_await bin->next()) {
    if (std::holds_alternative<clip::ChannelCloseNotice>(*msg)) co_return;
  }
}

}  // namespace

clip::ChannelHandlePtr clip_control_of(ControlChannelPtr control) {
  // Null stays null, since a handle around a null channel would dereference it on its first send.
  if (!control) return nullptr;
  return std::make_shared<ControlHandle>(std::move(control));
}

void start_clip_bin_drain(asio::any_io_executor executor, clip::ChannelHandlePtr bin) {
  async::spawn(std::move(executor), drain(std::move(bin)), "clip_bin_drain");
}

}  // namespace tqv_core::session
