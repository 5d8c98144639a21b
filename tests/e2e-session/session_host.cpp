// A test host for the browser tests of tests/e2e-session: the host core
// (host service, signalling client, real session tasks) on a fake platform
// whose display shows a moving gradient. Every host event goes to stdout as
// one JSON line; a viewer that asks is accepted at once. Encoded key frames
// are reported as {"t":"key","forced":…,"idr":…,"n":…}.
// Options: --signal URL --width N --height N --drop-ms N (encoded frames of
// the first N ms thrown away, key frame included, so the viewer has to ask).
// stdin: {"t":"quit"}.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "host/host_handle.hpp"
#include "log/log.hpp"
#include "platform/fake/fake_platform.hpp"
#include "session/task/session_starter_impl.hpp"
#include "support/json_lines.hpp"

namespace {

using nlohmann::json;
using namespace tqv_core;
using namespace std::chrono_literals;

void out(const json& j) { tqv_test::lines::emit(j); }

bool has_idr(const std::vector<uint8_t>& data) {
  for (size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1F) == 5) return true;
  }
  return false;
}

// Reports key frames and throws the first outputs away.
class WatchedEncoder final : public media::Encoder {
 public:
  WatchedEncoder(media::EncoderPtr inner, std::shared_ptr<std::atomic<int>> drop) : inner_(std::move(inner)), drop_(std::move(drop)) {}
  std::string_view name() const override { return inner_->name(); }
  std::expected<media::EncodedFrame, std::string> encode(const media::I420Frame& frame, bool force_key) override {
    auto r = inner_->encode(frame, force_key);
    if (!r || r->data.empty()) return r;
    const int n = ++count_;
    const auto now = std::chrono::steady_clock::now();
    if (n == 1) first_ = now;
    const bool dropped = now - first_ < std::chrono::milliseconds(drop_->load());
    if (r->key || force_key)
      out({{"t", "key"}, {"forced", force_key}, {"key", r->key}, {"idr", has_idr(r->data)}, {"n", n}, {"dropped", dropped}});
    // An access unit delimiter alone: the pump counts the frame as sent
    // (it would otherwise force every frame to be a key frame), the viewer
    // gets nothing it can decode.
    if (dropped) return media::EncodedFrame{{0, 0, 0, 1, 9, 0xF0}, false};
    return r;
  }
  void set_rate(uint32_t bitrate, uint32_t fps) override { inner_->set_rate(bitrate, fps); }
  void set_max_qp(bool on, uint32_t qp) override { inner_->set_max_qp(on, qp); }

 private:
  media::EncoderPtr inner_;
  std::shared_ptr<std::atomic<int>> drop_;
  int count_ = 0;
  std::chrono::steady_clock::time_point first_{};
};

class WatchedEncoders final : public media::PumpEncoders {
 public:
  explicit WatchedEncoders(int drop) : inner_(media::default_pump_encoders()), drop_(std::make_shared<std::atomic<int>>(drop)) {}
  std::expected<media::EncoderPtr, std::string> select(const media::EncoderSettings& s, bool allow_hw) override {
    return wrap(inner_->select(s, allow_hw));
  }
  std::expected<media::EncoderPtr, std::string> software(uint32_t bitrate, uint32_t fps, uint8_t max_qp) override {
    return wrap(inner_->software(bitrate, fps, max_qp));
  }
  std::expected<media::EncoderPtr, std::string> refinement(uint32_t bitrate) override {
    return inner_->refinement(bitrate);
  }

 private:
  std::expected<media::EncoderPtr, std::string> wrap(std::expected<media::EncoderPtr, std::string> e) {
    if (!e) return e;
    return media::EncoderPtr(std::make_unique<WatchedEncoder>(std::move(*e), drop_));
  }
  std::shared_ptr<media::PumpEncoders> inner_;
  std::shared_ptr<std::atomic<int>> drop_;
};

media::I420Frame gradient(uint64_t n, uint32_t w, uint32_t h) {
  media::I420Frame f;
  f.width = w;
  f.height = h;
  f.data.resize(static_cast<size_t>(w) * h * 3 / 2);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) f.data[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(x + y + n * 4);
  std::fill(f.data.begin() + static_cast<long>(f.y_size()), f.data.end(), static_cast<uint8_t>(128 + n % 64));
  f.captured = std::chrono::steady_clock::now();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string signal_url;
  uint32_t width = 640, height = 360;
  int drop_first = 0;
  tqv_test::lines::Options opts("tqv_session_test_host");
  opts.text("--signal", "URL", signal_url)
      .number("--width", "N", width)
      .number("--height", "N", height)
      .number("--drop-ms", "N", drop_first);
  opts.parse_or_exit(argc, argv);
  tqv_test::lines::log_to_stderr(std::getenv("TQV_E2E_DEBUG") ? log::LevelFilter::Debug : log::LevelFilter::Info);

  async::Runtime runtime;
  auto fake = std::make_shared<platform::FakePlatform>();
  fake->set_screens({{0, width, height, "Test"}});
  fake->set_auto_frames(true, gradient);

  media::PumpDeps pump_deps;
  pump_deps.encoders = std::make_shared<WatchedEncoders>(drop_first);
  pump_deps.hw_allowed = false;
  auto starter = session::make_session_starter(runtime, pump_deps);

  host::HostConfig config;
  config.signal_url = signal_url;
  config.device_key = "test-device-key";
  config.name = "Test host";
  auto [events_tx, events_rx] = async::make_queue<host::HostEvent>();
  host::HostDeps deps;
  deps.executor = runtime.executor();
  deps.platform = fake;
  deps.sessions = starter;
  deps.stun_url = "";  // nothing outside the machine
  auto handle = host::spawn_host(config, std::move(events_tx), deps);

  std::atomic<bool> quit{false};
  tqv_test::lines::StdinReader input([](json) {}, [&quit] { quit = true; });
  out({{"t", "started"}});
  while (!quit) {
    auto ev = events_rx.recv_for(100ms);
    if (!ev) continue;
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, host::HostEvent::Registered>) {
            out({{"t", "registered"}, {"id", e.id}});
          } else if constexpr (std::is_same_v<E, host::HostEvent::IncomingRequest>) {
            out({{"t", "incoming"}, {"session", e.session}, {"from_id", e.from_id}});
            out({{"t", "accept_at"}, {"session", e.session}});
            records::Perm perm;
            perm.input = perm.clipboard = true;
            handle.accept(e.session, perm);
          } else if constexpr (std::is_same_v<E, host::HostEvent::SessionStarted>) {
            out({{"t", "session_started"}, {"session", e.session}, {"access", e.access}});
          } else if constexpr (std::is_same_v<E, host::HostEvent::SessionEnded>) {
            out({{"t", "session_ended"}, {"session", e.session}, {"reason", e.reason}});
          } else {
            out({{"t", "event"}, {"index", ev->body.index()}});
          }
        },
        ev->body);
  }
  handle.post(host::HostCommand::Shutdown{});
  std::this_thread::sleep_for(500ms);
  runtime.shutdown();
  return 0;
}
