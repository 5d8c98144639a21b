// The running phase of a session: one loop over the inbox, the data
// channels the viewer opens and a one-second tick, until the session ends.
// Each inbox arm is a small member; they live in files by concern
// (arms_session.cpp, arms_display.cpp, arms_clip.cpp, arms_files.cpp,
// arms_quality.cpp, arms_diag.cpp) and run one at a time, with their waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/queue.hpp"
#include "async/runtime.hpp"
#include "async/watch.hpp"
#include "media/pump.hpp"
#include "platform/screen_info.hpp"
#include "records/host_msg.hpp"
#include "session/liveness.hpp"
#include "session/sdp.hpp"
#include "session/session_msg.hpp"
#include "session/task/control_channel.hpp"
#include "session/task/peer_link.hpp"
#include "session/task/quality_requests.hpp"
#include "session/task/session_shared.hpp"
#include "session/task/session_task.hpp"
#include "session/task/stream_state.hpp"
#include "webrtc/data_channel.hpp"

namespace tqv_core::session {

inline constexpr auto kEndPause = std::chrono::milliseconds(300);
inline constexpr auto kModeWaitStep = std::chrono::milliseconds(100);
inline constexpr auto kModeWaitLimit = std::chrono::seconds(3);
inline constexpr auto kModeSettle = std::chrono::milliseconds(200);

struct DisplaySize {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool operator==(const DisplaySize&) const = default;
};

// The display mode this session changed and not yet put back: at most one.
struct ModeRecord {
  bool changed = false;
  std::uint32_t display = 0;
  DisplaySize former;  // the display's size before the change
};

class Running {
 public:
  using Result = std::expected<void, std::string>;

  Running(SessionSharedPtr shared, const SessionRuntime& rt, std::unique_ptr<PeerLink> peer, H264Choice codec,
          std::uint32_t ssrc, async::QueueSender<SessionMsg> inbox_sender);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // The loop, then the end sequence, also after an arm that threw.
  boost::asio::awaitable<Result> run(async::QueueReceiver<SessionMsg>& inbox,
                                     async::QueueReceiver<webrtc::DataChannelPtr>& channels);

  // One inbox message, with all its sends and waits; true when it ends the
  // session (the caller then runs end()).
  boost::asio::awaitable<bool> handle(SessionMsg::Body body);
  // The end sequence.
  boost::asio::awaitable<Result> end();

  // The channel the session's messages go out on.
  // The clipboard exchange sends on the same channel.
  void set_control(ControlChannelPtr control);

  bool authorized() const { return authorized_; }
  bool recording() const { return recording_; }
  const ModeRecord& mode_record() const { return mode_; }
  const media::Pump* pump() const { return pump_.get(); }

 private:
  using M = SessionMsg;

  // Inbox, channels and ticks until an arm or the inbox ends the session.
  boost::asio::awaitable<void> loop(async::QueueReceiver<SessionMsg>& inbox,
                                    async::QueueReceiver<webrtc::DataChannelPtr>& channels);

  void send(records::HostMsg::Body msg) const { send_host_msg(control_, std::move(msg)); }
  void report(host::SessionEvent::Body event) const { s_->events.send(host::SessionEvent{std::move(event)}); }
  template <typename F>
  auto blocking(F f) {
    return async::run_blocking(*rt_.blocking, std::move(f));
  }
  boost::asio::awaitable<void> on_channel(webrtc::DataChannelPtr channel);

  // ---- arms_session.cpp: consent, permissions and the viewer's own talk ----
  boost::asio::awaitable<void> on_signal(const M::Signal& m);
  boost::asio::awaitable<void> on_authorized(const M::Authorized& m);
  boost::asio::awaitable<void> on_set_perm(const M::SetPerm& m);
  void on_recording(const M::Recording& m);
  void on_pake_confirm(const M::PakeConfirm& m);
  void on_disable_input_guard();
  boost::asio::awaitable<void> release_input();
  // liveness_watch.cpp: a viewer that has gone quiet, on each tick.
  boost::asio::awaitable<void> watch_viewer();

  // ---- arms_display.cpp: which display is streamed and at what mode ----
  boost::asio::awaitable<void> on_select_display(const M::SelectDisplay& m);
  boost::asio::awaitable<void> on_resize(const M::Resize& m);
  boost::asio::awaitable<void> restore_own_mode();
  DisplaySize display_size(std::uint32_t display) const;
  void restart_capture(std::uint32_t display);

  // ---- arms_clip.cpp: the host clipboard ----
  boost::asio::awaitable<void> clip_on_authorized();

  // ---- arms_files.cpp: transfers ----
  boost::asio::awaitable<void> on_files(M::Body& body);
  boost::asio::awaitable<void> stop_revoked_transfers(const records::Perm& perm);

  // ---- arms_quality.cpp: quality, wallpaper, summary and the tick ----
  boost::asio::awaitable<void> on_quality(const M::Quality& m);
  void apply_quality(const Request& request);
  void tick_for_waiting_quality();
  boost::asio::awaitable<void> on_wallpaper(const M::Wallpaper& m);
  void on_event(const M::Event& m);
  void note_event(std::string_view kind, nlohmann::json data);
  boost::asio::awaitable<void> on_tick();
  boost::asio::awaitable<void> send_summary();
  boost::asio::awaitable<void> wallpaper_at_end();
  boost::asio::awaitable<void> prepare_stream_state();
  StreamContext stream_context();

  // ---- arms_diag.cpp ----
  void on_diag();

  SessionSharedPtr s_;
  const SessionRuntime& rt_;
  std::unique_ptr<PeerLink> peer_;
  H264Choice codec_;
  std::uint32_t ssrc_;
  async::QueueSender<SessionMsg> inbox_tx_;
  ControlChannelPtr control_;
  webrtc::DataChannelPtr control_channel_;
  webrtc::DataChannelPtr clip_bin_;
  std::unique_ptr<media::Pump> pump_;
  // The host clipboard's watchers (one per authorisation). The end tells
  // them through clip_end_ and waits for them, so none is left asleep on the
  // runtime after the session.
  std::vector<async::JoinHandle<void>> clip_watchers_;
  async::WatchSender<bool> clip_end_ = async::make_watch(false).first;
  // Quality, summary and wallpaper of the stream; made before the loop runs.
  std::optional<StreamState> stream_;
  async::Interval* tick_ = nullptr;  // the loop's, while it runs
  QualityRequests quality_requests_;
  bool authorized_ = false;
  bool recording_ = false;
  ModeRecord mode_;
  ViewerLiveness liveness_;
};

}  // namespace tqv_core::session
