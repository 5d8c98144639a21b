// The application handle: what the setup step, the host start, the event
// bridge and the test hooks share. The window side is reached only through
// the Shell interface; the GUI thread owns every window.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/viewer_plan.hpp"
#include "async/queue.hpp"
#include "async/runtime.hpp"
#include "host/host_handle.hpp"
#include "startup/core_init.hpp"
#include "state/app_state.hpp"
#include "updater/app_handle.hpp"
#include "updater/cycle.hpp"

namespace farlin_remote_lib {

class Shell {
 public:
  virtual ~Shell() = default;
  // From any thread: runs the job on the GUI thread later; false when the
  // event loop is gone (the job is dropped).
  virtual bool post(std::function<void()> job) = 0;
  // The rest on the GUI thread only.
  virtual void open_accept_window(const std::string& session, bool focus) = 0;
  virtual std::expected<void, std::string> open_viewer_window(const shell::ViewerRequest& request) = 0;
  virtual void emit_all(const std::string& name, const std::string& json) = 0;
  virtual void set_main_title(const std::string& title) = 0;
  virtual void hide_main() = 0;

  // From any thread: the labels of the open windows as last known.
  virtual std::vector<std::string> window_labels() { return {}; }
  // On the GUI thread: closes one window; an unknown label does nothing.
  virtual void close_window(const std::string&) {}
};

// How a host service is started and what it connects to; the program fills
// the real ones, tests their stand-ins.
struct HostSeams {
  std::function<tqv_core::host::HostHandle(tqv_core::host::HostConfig, tqv_core::async::QueueSender<tqv_core::host::HostEvent>)>
      spawn;
  // None: resolve_signal_url with the system resolver.
  std::function<std::string(std::string_view)> resolve;
  // TQV_SIGNAL_URL: used for the run in place of the stored address.
  std::optional<std::string> signal_override;
  // TQV_STUN_URL: the public STUN server of the run (empty: none) in place
  // of the built-in one, for the host's sessions and the viewer pages alike.
  std::optional<std::string> stun_override;
};

struct App {
  tqv_core::async::Runtime& runtime;
  Shell& shell;
  HostSeams host{};
  std::vector<std::string> args{};  // program path first
  // None: the desktop's own (display modes, wallpaper).
  std::function<std::unique_ptr<tqv_core::startup::StartupRestore>()> startup_restore{};
  // None: sync_autostart on the blocking pool.
  std::function<void(bool)> autostart{};

  std::shared_ptr<AppState> state{};  // set by the setup step
  // The updater's view of this application (set by the setup step) and the
  // job its cycles run (none: the real update job; tests give their own).
  std::shared_ptr<updater::AppHandle> updates{};
  updater::JobFn update_job{};

  // Start ordering: every start takes a number; only a start newer than the
  // one installed may install its host.
  std::atomic<std::uint64_t> next_start{0};
  std::mutex host_order{};  // guards installed_start and forwarder
  std::uint64_t installed_start = 0;
  // The event forwarder of the installed host: it ends when that host does.
  std::optional<tqv_core::async::JoinHandle<void>> forwarder{};

  // The update loop (started by the setup step). Last, so that it ends
  // before anything its cycles reach; the program ends it before the runtime.
  std::optional<updater::UpdateLoop> update_loop{};
};

bool has_arg(const std::vector<std::string>& args, std::string_view arg);

}  // namespace farlin_remote_lib
