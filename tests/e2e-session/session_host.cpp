// A test host for the browser tests of tests/e2e-session: the host core
// (host service, signalling client, real session tasks) on a fake platform
// whose display shows a moving gradient, or on the X11 platform of $DISPLAY.
// Every host event goes to stdout as one JSON line, and so does each log line
// of the session ({"t":"log",...}); a viewer that asks is
// accepted at once unless --no-accept, and a viewer's request for host files
// is allowed at once. Encoded key frames are reported as
// {"t":"key","forced":…,"idr":…,"n":…}.
// Options: --signal URL --width N --height N --drop-ms N (encoded frames of
// the first N ms thrown away, key frame included, so the viewer has to ask)
// --platform fake|x11 (fake by default) --perm LIST (the Perm fields granted
// on accept, comma-separated; default input,clipboard) --password TEXT (an
// unattended-access password, hashed at start as the host service keeps it)
// --no-accept --own-window X,Y,W,H (x11: a mapped window of this process)
// --data-dir DIR (the core's state folder: wallpaper.json and
// display-restore.json live there, and what an earlier run left changed is
// put back at start) --program-encoders (the encoder source the program's
// own host gives its sessions, not the watched one: no key-frame lines,
// --drop-ms has no effect).
// stdin: {"t":"quit"}; {"t":"x_state"} answers {"t":"x_state",...} with the
// X server's pointer and keyboard (x11); {"t":"latency"} answers with the
// capture -> encoded sample percentiles of the main encoder's outputs since
// the last question and the samples sent meanwhile, the refinement
// encoder's (a still screen's top-ups) among them; the clipboard lines of
// clipboard_lines.hpp act on the platform's clipboard, which is in memory on
// either platform (the desktop application alone brings the real one).
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "async/free_memory.hpp"
#include "async/runtime.hpp"
#include "auth/unattended_auth.hpp"
#include "host/host_handle.hpp"
#include "log/log.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/host_platform.hpp"
#include "session/task/session_starter_impl.hpp"
#include "startup/core_init.hpp"
#include "support/json_lines.hpp"
#include "support/wait_scale.hpp"
#include "clipboard_lines.hpp"
#include "x_desk.hpp"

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

// Capture -> encoded sample of every output, for the benchmark's
// {"t":"latency"} question (answered with percentiles, then cleared).
struct Latencies {
  std::mutex mutex;
  std::vector<double> ms;
  uint64_t refined = 0;  // outputs of the refinement encoder: sent, but of an old capture
};
// Never destroyed: an encoder thread of a session still ending when the
// program quits may record one more output during static teardown.
Latencies& latencies() {
  static auto* l = new Latencies;
  return *l;
}

// Reports key frames and throws the first outputs away.
class WatchedEncoder final : public media::Encoder {
 public:
  WatchedEncoder(media::EncoderPtr inner, std::shared_ptr<std::atomic<int>> drop, bool refinement = false)
      : inner_(std::move(inner)), drop_(std::move(drop)), refinement_(refinement) {}
  std::string_view name() const override { return inner_->name(); }
  std::expected<media::EncodedFrame, std::string> encode(const media::I420Frame& frame, bool force_key) override {
    const auto start = std::chrono::steady_clock::now();
    auto r = inner_->encode(frame, force_key);
    if (!r || r->data.empty()) return r;
    const int n = ++count_;
    const auto now = std::chrono::steady_clock::now();
    const double cap_ms = std::chrono::duration<double, std::milli>(now - frame.captured).count();
    {
      std::lock_guard lock(latencies().mutex);
      if (refinement_) ++latencies().refined;
      else latencies().ms.push_back(cap_ms);
    }
    if (n == 1) first_ = now;
    const bool dropped = now - first_ < std::chrono::milliseconds(drop_->load());
    if (r->key || force_key) {
      json line{{"t", "key"}, {"forced", force_key}, {"key", r->key}, {"idr", has_idr(r->data)}, {"n", n}, {"dropped", dropped},
                {"cap_ms", cap_ms}, {"enc_ms", std::chrono::duration<double, std::milli>(now - start).count()}};
      if (refinement_) line["refinement"] = true;
      out(line);
    }
    // An access unit delimiter alone: the pump counts the frame as sent
    // (it would otherwise force every frame to be a key frame), the viewer
    // gets nothing it can decode.
    if (dropped) return media::EncodedFrame{{0, 0, 0, 1, 9, 0xF0}, false};
    return r;
  }
  void set_rate(uint32_t bitrate, uint32_t fps) override { inner_->set_rate(bitrate, fps); }
  void set_max_qp(bool on, uint32_t qp) override { inner_->set_max_qp(on, qp); }
  void set_key_limit(size_t bytes) override { inner_->set_key_limit(bytes); }

 private:
  media::EncoderPtr inner_;
  std::shared_ptr<std::atomic<int>> drop_;
  bool refinement_;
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
  void prepare(const media::EncoderSettings& s) override { inner_->prepare(s); }
  void release_prepared() override { inner_->release_prepared(); }
  // Watched too, never dropped: its top-ups of a still screen are sent.
  std::expected<media::EncoderPtr, std::string> refinement(uint32_t bitrate) override {
    auto e = inner_->refinement(bitrate);
    if (!e) return e;
    return media::EncoderPtr(std::make_unique<WatchedEncoder>(std::move(*e), no_drop_, true));
  }

 private:
  std::expected<media::EncoderPtr, std::string> wrap(std::expected<media::EncoderPtr, std::string> e) {
    if (!e) return e;
    return media::EncoderPtr(std::make_unique<WatchedEncoder>(std::move(*e), drop_));
  }
  std::shared_ptr<media::PumpEncoders> inner_;
  std::shared_ptr<std::atomic<int>> drop_;
  std::shared_ptr<std::atomic<int>> no_drop_ = std::make_shared<std::atomic<int>>(0);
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

// "input,clipboard" -> the set with those fields; unknown names are an error.
std::optional<records::Perm> parse_perm(const std::string& list) {
  records::Perm p;
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string name = list.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    bool* field = name == "input"             ? &p.input
                  : name == "clipboard"       ? &p.clipboard
                  : name == "files"           ? &p.files
                  : name == "files_from_host" ? &p.files_from_host
                  : name == "audio"           ? &p.audio
                  : name == "restart"         ? &p.restart
                  : name == "diag"            ? &p.diag
                  : name == "recording"       ? &p.recording
                                              : nullptr;
    if (!field) return std::nullopt;
    *field = true;
  }
  return p;
}

// The events without a line of their own: the kind and the main fields.
json event_line(const host::HostEvent& ev) {
  return std::visit(
      [](const auto& e) -> json {
        using E = std::decay_t<decltype(e)>;
        using H = host::HostEvent;
        if constexpr (std::is_same_v<E, H::Chat>) {
          return {{"t", "chat"}, {"session", e.session}, {"text", e.text}};
        } else if constexpr (std::is_same_v<E, H::PermChanged>) {
          return {{"t", "perm_changed"}, {"session", e.session}, {"perm", e.perm.to_value()}};
        } else if constexpr (std::is_same_v<E, H::InputGuardSuspicious>) {
          return {{"t", "input_guard_suspicious"}, {"session", e.session}};
        } else if constexpr (std::is_same_v<E, H::Recording>) {
          return {{"t", "recording"}, {"session", e.session}, {"on", e.on}};
        } else if constexpr (std::is_same_v<E, H::Wallpaper>) {
          return {{"t", "wallpaper"}, {"session", e.session}, {"hidden", e.hidden}};
        } else if constexpr (std::is_same_v<E, H::SessionLimit>) {
          return {{"t", "session_limit"}, {"session", e.session}, {"left_secs", e.left_secs}};
        } else if constexpr (std::is_same_v<E, H::SessionSummary>) {
          return {{"t", "session_summary"}, {"session", e.session}, {"summary", e.summary}};
        } else if constexpr (std::is_same_v<E, H::PermissionMissing>) {
          return {{"t", "permission_missing"}};
        } else if constexpr (std::is_same_v<E, H::Transfer>) {
          json files = json::array();
          for (const auto& [path, size] : e.files) files.push_back(json::array({path, size}));
          return {{"t", "transfer"}, {"session", e.session}, {"id", e.id}, {"dir", e.dir}, {"state", e.state},
                  {"files", std::move(files)}, {"done", e.done}, {"total", e.total}};
        } else if constexpr (std::is_same_v<E, H::SignalDisconnected>) {
          return {{"t", "signal_disconnected"}, {"retry_in_secs", e.retry_in_secs}};
        } else if constexpr (std::is_same_v<E, H::UpdateAvailable>) {
          return {{"t", "update_available"}, {"version", e.version}};
        } else {
          return {{"t", "event"}};
        }
      },
      ev.body);
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does: its threads share a few heap arenas.
  async::bound_heap_arenas();
  std::string signal_url;
  uint32_t width = 640, height = 360;
  int drop_first = 0;
  std::string platform_name = "fake";
  records::Perm grant;
  grant.input = grant.clipboard = true;
  std::string password;
  bool no_accept = false;
  bool program_encoders = false;
  std::optional<std::array<int, 4>> own_window_rect;
  std::string data_dir;
  tqv_test::lines::Options opts("tqv_session_test_host");
  opts.text("--signal", "URL", signal_url)
      .number("--width", "N", width)
      .number("--height", "N", height)
      .number("--drop-ms", "N", drop_first)
      .choice("--platform", {"fake", "x11"}, platform_name)
      .custom("--perm", "LIST",
              [&grant](const std::string& v) -> std::expected<void, std::string> {
                auto p = parse_perm(v);
                if (!p) return std::unexpected("unknown permission in " + v);
                grant = *p;
                return {};
              })
      .text("--password", "TEXT", password)
      .flag("--no-accept", no_accept)
      .custom("--own-window", "X,Y,W,H", [&own_window_rect](const std::string& v) -> std::expected<void, std::string> {
        std::array<int, 4> r{};
        if (std::sscanf(v.c_str(), "%d,%d,%d,%d", &r[0], &r[1], &r[2], &r[3]) != 4 || r[2] <= 0 || r[3] <= 0)
          return std::unexpected(std::string("X,Y,W,H"));
        own_window_rect = r;
        return {};
      });
  opts.text("--data-dir", "DIR", data_dir);
  opts.flag("--program-encoders", program_encoders);
  opts.parse_or_exit(argc, argv);
  // The session's own lines (its periodic line every 30 ticks among them)
  // also go to stdout, where each gets its time of arrival.
  tqv_test::lines::log_to_stderr(std::getenv("TQV_E2E_DEBUG") ? log::LevelFilter::Debug : log::LevelFilter::Info,
                                 "tqv_core::session");

  if (!data_dir.empty()) {
    auto restore = platform::make_startup_restore();
    startup::core_init(startup::kDefaultAppVersion, data_dir, *restore);
  }

  async::Runtime runtime;
  platform::PlatformPtr host_platform;
  if (platform_name == "x11") {
    host_platform = platform::make_host_platform();
  } else {
    auto fake = std::make_shared<platform::FakePlatform>();
    fake->set_screens({{0, width, height, "Test"}});
    fake->set_auto_frames(true, gradient);
    host_platform = fake;
  }
  std::unique_ptr<tqv_test::OwnWindow> own_window;
  if (own_window_rect) {
    const auto& r = *own_window_rect;
    own_window = std::make_unique<tqv_test::OwnWindow>(r[0], r[1], static_cast<unsigned>(r[2]),
                                                       static_cast<unsigned>(r[3]), "Tovana");
    if (!own_window->ok()) {
      std::fprintf(stderr, "no X display for --own-window\n");
      return 2;
    }
  }

  media::PumpDeps pump_deps;
  if (!program_encoders) pump_deps.encoders = std::make_shared<WatchedEncoders>(drop_first);
  pump_deps.hw_allowed = false;
  auto starter = session::make_session_starter(runtime, pump_deps);

  host::HostConfig config;
  config.signal_url = signal_url;
  config.device_key = "test-device-key";
  config.name = "Test host";
  if (!password.empty()) {
    // Kept as the host service stores it: the hash, never the text.
    config.unattended_password_hash = auth::hash_unattended_password(password);
    if (!config.unattended_password_hash) {
      std::fprintf(stderr, "cannot hash the password\n");
      return 2;
    }
  }
  auto [events_tx, events_rx] = async::make_queue<host::HostEvent>();
  host::HostDeps deps;
  deps.executor = runtime.executor();
  deps.platform = host_platform;
  deps.sessions = starter;
  deps.stun_url = "";  // nothing outside the machine
  auto handle = host::spawn_host(config, std::move(events_tx), deps);

  std::atomic<bool> quit{false};
  tqv_test::lines::StdinReader input(
      [host_platform](json msg) {
        if (auto answer = tqv_test::clipboard_line(*host_platform, msg)) out(*answer);
        if (msg.value("t", "") == "latency") {
          std::vector<double> v;
          uint64_t refined = 0;
          {
            std::lock_guard lock(latencies().mutex);
            v.swap(latencies().ms);
            refined = std::exchange(latencies().refined, 0);
          }
          std::sort(v.begin(), v.end());
          auto pct = [&v](double p) { return v.empty() ? 0.0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)]; };
          out({{"t", "latency"}, {"n", v.size()}, {"p50", pct(0.5)}, {"p95", pct(0.95)}, {"sent", v.size() + refined},
               {"refined", refined}});
        }
        if (msg.value("t", "") == "x_state") {
          json state = tqv_test::x_input_state();
          state["t"] = "x_state";
          out(state);
        }
      },
      [&quit] { quit = true; });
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
            if (!no_accept) {
              out({{"t", "accept_at"}, {"session", e.session}});
              handle.accept(e.session, grant);
            }
          } else if constexpr (std::is_same_v<E, host::HostEvent::SessionStarted>) {
            out({{"t", "session_started"}, {"session", e.session}, {"access", e.access}});
          } else if constexpr (std::is_same_v<E, host::HostEvent::Transfer>) {
            out(event_line(*ev));
            // The host user allows every download the viewer asks for.
            if (e.state == "request") handle.answer_file_request(e.session, e.id, true);
          } else if constexpr (std::is_same_v<E, host::HostEvent::SessionEnded>) {
            out({{"t", "session_ended"}, {"session", e.session}, {"reason", e.reason}});
          } else {
            out(event_line(*ev));
          }
        },
        ev->body);
  }
  handle.post(host::HostCommand::Shutdown{});
  // The host closes its sessions and ends (its events end with it), then the
  // sessions' tasks end: all of them before the runtime goes, or what is
  // still asleep on its waits is never freed. Both within one budget, well
  // inside what the tests allow a host to stop (5 s, scaled); one still
  // ending then is said (and its task is what a leak check finds).
  const auto until = std::chrono::steady_clock::now() + tqv_test::scaled(std::chrono::milliseconds(3s));
  bool host_ended = false;
  while (!host_ended && std::chrono::steady_clock::now() < until) {
    auto ev = events_rx.recv_for(100ms);
    host_ended = !ev && ev.error() == async::RecvError::Closed;
  }
  const auto left = std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  const bool sessions_ended = starter->wait_ended(std::chrono::duration_cast<std::chrono::milliseconds>(left));
  if (!host_ended || !sessions_ended) std::fprintf(stderr, "the host or a session was still ending at exit\n");
  runtime.shutdown();
  return 0;
}
