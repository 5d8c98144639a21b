// command_harness: the real command table and window check over a real
// application state, driven by JSON lines. Other checks speak this
// protocol; keep it stable.
//
// The state is set up from TQV_DATA_DIR as the setup step does it: the log
// file logs/tqv.log, config.json and identity.json, the trust store. A host
// service runs from the start (ctl "host" stops and starts it); what is
// posted to it, launched, shown over D-Bus or restarted is printed. The
// updater has no server: an update cycle finds nothing at once, the status
// stays unknown, release notes fail. The
// credential store is in memory; the windows are only labels. Each
// "viewer-" label has its own transfer state; "close_window" drops it. The
// clipboard is in memory; with --qt-clipboard (needs DISPLAY) it is this
// display's, through the Qt provider, and every line is handled on the GUI
// thread of a Qt application, as the windows' channel delivers calls.
//
// Input, one JSON object a line:
//   {"n":1,"call":"accept","window":"accept-s1","args":{...}}
//   {"n":2,"call":"clipx_image_set","window":"viewer-x","raw":"<base64>","headers":{"x-id":"1"}}
//   {"n":3,"ctl":"remote_input_ms_ago","ms":2500}        (ms null: never)
//   {"n":4,"ctl":"session","session":"s1","active":true,"perm":{...},"access":"attended"}
//   {"n":5,"ctl":"host","running":false}
//   {"n":6,"ctl":"open_window","label":"viewer-1"}  /  "close_window"
//       (open_window with "target": a viewer window opened for that canonical
//       target, which open_viewer may reuse)
// Output, one flushed JSON line each; before a call's answer, what it caused:
//   {"posted":"Accept","session":"s1","perm":{...}}   (SetPasswordHash: "hash_set")
//   {"restart":true}  {"prepared":true}  {"launched":[argv...]}  {"dbus":"ShowFolders","uris":[...]}
//   {"opened":LABEL,"url":ADDRESS,"title":TITLE,"size":[w,h],"min":[w,h]}  (a new viewer window)
//   {"raised":LABEL} then {"event":"viewer-reopen","to":LABEL}              (a viewer window reused)
//   {"n":1,"ok":<json>} {"n":1,"ok_raw":"<base64>"} {"n":1,"err":"..."} {"n":1,"unhandled":true}
// Control lines answer {"n":N,"ok":null}. Answers of asynchronous commands
// may come later; at the end of input the harness waits for them, exits 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>

#include <sodium.h>

#include "app/app.hpp"
#include "app/ui_event.hpp"
#include "app/viewer_plan.hpp"
#include "async/runtime.hpp"
#include "commands/commands.hpp"
#include "commands/fakes.hpp"
#include "logfile/log_init.hpp"
#include "records/fields.hpp"
#include "records/json_write.hpp"
#include "records/text_reader.hpp"
#include "support/updater_stand_in.hpp"

#ifdef TQV_HARNESS_QT
#include <QGuiApplication>
#include <QMetaObject>
#include <thread>

#include "app/qt/qt_clipboard.hpp"
#endif

namespace {

namespace rec = tqv_core::records;
namespace cmd = farlin_remote_lib::commands;
using farlin_remote_lib::App;
using farlin_remote_lib::AppState;
using rec::BufferedValue;
using rec::ObjectWriter;
using tqv_core::host::HostCommand;

constexpr std::uint64_t kNowMs = 1'800'000'000'000;

// A buffered value written back as JSON text, repeated keys and number kinds
// as they were read.
void write_buffered(std::string& out, const BufferedValue& v) {
  struct Visitor {
    std::string& out;
    void operator()(BufferedValue::Null) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::uint64_t u) const { out += std::to_string(u); }
    void operator()(std::int64_t i) const { out += std::to_string(i); }
    void operator()(double d) const { rec::write_f64(out, d); }
    void operator()(const std::string& s) const { rec::write_json_string(out, s); }
    void operator()(const BufferedValue::Array& a) const {
      out.push_back('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        write_buffered(out, a[i]);
      }
      out.push_back(']');
    }
    void operator()(const BufferedValue::Object& o) const {
      out.push_back('{');
      for (std::size_t i = 0; i < o.size(); ++i) {
        if (i) out.push_back(',');
        rec::write_json_string(out, o[i].first);
        out.push_back(':');
        write_buffered(out, o[i].second);
      }
      out.push_back('}');
    }
  };
  std::visit(Visitor{out}, v.value);
}

const BufferedValue* member(const BufferedValue& obj, std::string_view key) {
  const auto* o = obj.get_if<BufferedValue::Object>();
  if (!o) return nullptr;
  for (const auto& m : *o)
    if (m.first == key) return &m.second;
  return nullptr;
}

std::optional<std::string> text_member(const BufferedValue& obj, std::string_view key) {
  const BufferedValue* v = member(obj, key);
  if (!v) return std::nullopt;
  if (const auto* s = v->get_if<std::string>()) return *s;
  return std::nullopt;
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string string_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    rec::write_json_string(out, items[i]);
  }
  return out + "]";
}

// What one posted host command looks like on a line.
std::string posted_line(const HostCommand::Body& body) {
  std::string out;
  ObjectWriter w(out);
  auto name = [&](std::string_view n) { rec::write_str_field(w, "posted", n); };
  auto perm = [&](const farlin_remote_lib::Perm& p) { w.key("perm") += farlin_remote_lib::perm_json(p); };
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, HostCommand::Accept>) {
          name("Accept");
          rec::write_str_field(w, "session", c.session);
          perm(c.perm);
        } else if constexpr (std::is_same_v<T, HostCommand::Reject>) {
          name("Reject");
          rec::write_str_field(w, "session", c.session);
        } else if constexpr (std::is_same_v<T, HostCommand::End>) {
          name("End");
          rec::write_str_field(w, "session", c.session);
        } else if constexpr (std::is_same_v<T, HostCommand::SetPermission>) {
          name("SetPermission");
          rec::write_str_field(w, "session", c.session);
          perm(c.perm);
        } else if constexpr (std::is_same_v<T, HostCommand::Chat>) {
          name("Chat");
          rec::write_str_field(w, "session", c.session);
          rec::write_str_field(w, "text", c.text);
        } else if constexpr (std::is_same_v<T, HostCommand::SetPasswordHash>) {
          name("SetPasswordHash");
          rec::write_bool_field(w, "hash_set", c.hash.has_value());
        } else if constexpr (std::is_same_v<T, HostCommand::CancelTransfer>) {
          name("CancelTransfer");
          rec::write_str_field(w, "session", c.session);
          rec::write_u32_field(w, "id", c.id);
        } else if constexpr (std::is_same_v<T, HostCommand::AnswerFileRequest>) {
          name("AnswerFileRequest");
          rec::write_str_field(w, "session", c.session);
          rec::write_u32_field(w, "id", c.id);
          rec::write_bool_field(w, "allow", c.allow);
        } else if constexpr (std::is_same_v<T, HostCommand::SetOwnDevices>) {
          name("SetOwnDevices");
          rec::write_bool_field(w, "allow", c.allow);
        } else if constexpr (std::is_same_v<T, HostCommand::SetOwnDeviceFiles>) {
          name("SetOwnDeviceFiles");
          rec::write_bool_field(w, "allow", c.allow);
        } else if constexpr (std::is_same_v<T, HostCommand::DisableInputGuard>) {
          name("DisableInputGuard");
          rec::write_str_field(w, "session", c.session);
        } else if constexpr (std::is_same_v<T, HostCommand::Shutdown>) {
          name("Shutdown");
        } else {
          name("Other");
        }
      },
      body);
  w.finish();
  return out;
}

// The updater's side of the application: no update server, a cycle's job
// ends at once with nothing found (the status stays unknown), and the
// hand-over is only printed.
class HarnessUpdates final : public tqv_test::UpdaterStandIn {
 public:
  HarnessUpdates(tqv_core::async::Runtime& runtime, std::filesystem::path dir, std::function<void(std::string)> caused)
      : UpdaterStandIn(runtime, "0.1.12", std::move(dir)), caused_(std::move(caused)) {}
  boost::asio::awaitable<void> prepare_for_update(std::shared_ptr<std::atomic<bool>>) override {
    caused_("{\"prepared\":true}");
    co_return;
  }
  std::optional<std::string> restart() override { return "no restart in the harness"; }
  farlin_remote_lib::updater::InstallStep& install_step() override { return install_; }

 private:
  class NoInstall final : public farlin_remote_lib::updater::InstallStep {
   public:
    std::expected<void, std::string> check_target() override { return std::unexpected("no installation here"); }
    std::expected<void, std::string> check_package(const farlin_remote_lib::updater::Release&,
                                                   const farlin_remote_lib::updater::VerifiedPackage&) override {
      return std::unexpected("no installation here");
    }
    std::expected<void, std::string> install(const farlin_remote_lib::updater::Release&,
                                             const farlin_remote_lib::updater::VerifiedPackage&,
                                             farlin_remote_lib::updater::CommitGate&) override {
      return std::unexpected("no installation here");
    }
  };
  std::function<void(std::string)> caused_;
  NoInstall install_;
};

boost::asio::awaitable<std::optional<std::string>> nothing_found(farlin_remote_lib::updater::AppHandle&) {
  co_return std::nullopt;
}

class Harness;

// The windows are a table of labels: viewer windows are planned as the
// program plans them and printed instead of shown.
class TableShell final : public farlin_remote_lib::Shell {
 public:
  explicit TableShell(Harness& h) : h_(h) {}
  bool post(std::function<void()> job) override {
    job();
    return true;
  }
  void open_accept_window(const std::string&, bool) override {}
  std::expected<void, std::string> open_viewer_window(const farlin_remote_lib::shell::ViewerRequest& request) override;
  void emit_all(const std::string&, const std::string&) override {}
  void set_main_title(const std::string&) override {}
  void hide_main() override {}

 private:
  Harness& h_;
};

std::string size_json(farlin_remote_lib::shell::WindowSize size) {
  return "[" + std::to_string(size.width) + "," + std::to_string(size.height) + "]";
}

class Harness {
 public:
  Harness(const std::filesystem::path& dir, std::shared_ptr<tqv_core::platform::ClipboardProvider> clipboard)
      : shell_(*this), app_{.runtime = runtime_, .shell = shell_} {
    (void)tqv_core::logfile::log_init(dir / "logs");
    app_.state = std::make_shared<AppState>(dir, farlin_remote_lib::config::Config::load(dir));
    app_.autostart = [](bool) {};  // a test instance never touches background start
    start_host();
    app_.updates = std::make_shared<HarnessUpdates>(runtime_, dir, [this](std::string line) { caused(std::move(line)); });
    app_.update_job = &nothing_found;

    cmd::Services s;
    s.secrets = std::make_shared<tqv_test::MemoryCredentialStore>();
    s.launcher = std::make_shared<tqv_test::RecordingLauncher>([this](const std::vector<std::string>& argv) {
      caused("{\"launched\":" + string_list(argv) + "}");
    });
    s.file_manager = std::make_shared<tqv_test::RecordingFileManager>(true, [this](const std::vector<std::string>& uris) {
      caused("{\"dbus\":\"ShowFolders\",\"uris\":" + string_list(uris) + "}");
    });
    s.restart_host = [this](App&) { caused("{\"restart\":true}"); };
    s.input_clock.last_input_ms = [this] { return last_input_ms_.load(); };
    s.input_clock.now_ms = [] { return std::optional<std::uint64_t>(kNowMs); };
    s.window_labels = [this] {
      std::lock_guard lock(mutex_);
      return std::vector<std::string>(windows_.begin(), windows_.end());
    };
    s.clipboard = std::move(clipboard);
    dispatcher_.emplace(app_, std::move(s));
  }

  ~Harness() { runtime_.shutdown(); }

  void line(std::string_view text) {
    rec::TextReader r(text);
    auto v = r.parse_value();
    if (v) {
      if (auto end = r.finish(); !end) v = std::unexpected(end.error());
    }
    if (!v || !v->get_if<BufferedValue::Object>()) {
      std::fprintf(stderr, "command_harness: skipped line: %s\n", v ? "not an object" : v.error().c_str());
      return;
    }
    std::string n = "null";
    if (const BufferedValue* nv = member(*v, "n")) {
      n.clear();
      write_buffered(n, *nv);
    }
    if (auto ctl = text_member(*v, "ctl")) return control(n, *ctl, *v);
    call(n, *v);
  }

  // On the thread of the call (open_viewer is a wrapper command).
  std::expected<void, std::string> open_viewer_window(const farlin_remote_lib::shell::ViewerRequest& request) {
    namespace shell = farlin_remote_lib::shell;
    shell::ViewerTargets open;
    {
      std::lock_guard lock(mutex_);
      open = viewer_targets_;
    }
    const bool no_fit = std::getenv("TQV_DEMO_NOFIT") != nullptr;
    auto plan = shell::plan_viewer(*app_.state, open, request, no_fit,
                                   static_cast<std::uint16_t>(randombytes_uniform(65536)));
    if (!plan) return std::unexpected(plan.error());
    if (const auto* reuse = std::get_if<shell::ReuseWindow>(&*plan)) {
      std::string label;
      rec::write_json_string(label, reuse->label);
      caused("{\"raised\":" + label + "}");
      caused("{\"event\":\"viewer-reopen\",\"to\":" + label + "}");
      return {};
    }
    const auto& w = std::get<shell::NewWindow>(*plan);
    {
      std::lock_guard lock(mutex_);
      windows_.insert(w.label);
      viewer_targets_[w.label] = w.target;
    }
    std::string line;
    ObjectWriter out(line);
    rec::write_str_field(out, "opened", w.label);
    rec::write_str_field(out, "url", w.address);
    rec::write_str_field(out, "title", w.title);
    out.key("size") += size_json(shell::kViewerSize);
    out.key("min") += size_json(shell::kViewerMinSize);
    out.finish();
    caused(line);
    return {};
  }

  // Waits for the answers still to come; false after the limit.
  bool drain(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return answered_.wait_for(lock, limit, [&] { return pending_ == 0; });
  }

 private:
  void start_host() {
    auto [tx, rx] = tqv_core::async::make_queue<HostCommand>();
    app_.state->host.set(tqv_core::host::HostHandle(std::move(tx)));
    host_rx_.emplace(std::move(rx));
  }

  void call(const std::string& n, const BufferedValue& v) {
    cmd::Call c;
    c.name = text_member(v, "call").value_or("");
    c.window = text_member(v, "window").value_or("main");
    if (const BufferedValue* raw = member(v, "raw")) {
      const auto* text = raw->get_if<std::string>();
      auto bytes = text ? unbase64(*text) : std::nullopt;
      if (!bytes) {
        std::fprintf(stderr, "command_harness: \"raw\" is no base64 text\n");
        return;
      }
      c.payload = cmd::Payload::raw(std::move(*bytes));
    } else if (const BufferedValue* args = member(v, "args")) {
      std::string text;
      write_buffered(text, *args);
      c.payload = cmd::Payload::json(std::move(text));
    }
    if (const BufferedValue* headers = member(v, "headers")) {
      if (const auto* o = headers->get_if<BufferedValue::Object>()) {
        for (const auto& [key, value] : *o)
          if (const auto* s = value.get_if<std::string>()) c.headers.emplace_back(key, *s);
      }
    }
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    auto sink = [this, n](cmd::Outcome outcome) {
      std::string out = "{\"n\":" + n + ",";
      if (!outcome) {
        out += "\"err\":";
        rec::write_json_string(out, outcome.error());
      } else if (outcome->raw) {
        out += "\"ok_raw\":\"" + base64(outcome->body) + "\"";
      } else {
        out += "\"ok\":" + outcome->body;
      }
      answer(out + "}");
    };
    if (!dispatcher_->invoke_handler(std::move(c), sink)) answer("{\"n\":" + n + ",\"unhandled\":true}");
  }

  void control(const std::string& n, const std::string& ctl, const BufferedValue& v) {
    AppState& st = *app_.state;
    if (ctl == "remote_input_ms_ago") {
      const BufferedValue* ms = member(v, "ms");
      const auto* u = ms ? ms->get_if<std::uint64_t>() : nullptr;
      last_input_ms_ = u ? kNowMs - *u : 0;
    } else if (ctl == "session") {
      farlin_remote_lib::SessionInfo info;
      info.session = text_member(v, "session").value_or("");
      const BufferedValue* active = member(v, "active");
      info.active = active && active->get_if<bool>() && *active->get_if<bool>();
      if (const BufferedValue* perm = member(v, "perm"); perm && !perm->is_null()) {
        if (auto p = cmd::read_perm(*perm)) info.perm = *p;
      }
      info.access = text_member(v, "access");
      st.sessions.with([&](auto& sessions) {
        auto& entry = sessions[info.session];
        entry.session = info.session;
        entry.active = info.active;
        entry.perm = info.perm;
        entry.access = info.access;
      });
    } else if (ctl == "host") {
      const BufferedValue* running = member(v, "running");
      if (running && running->get_if<bool>() && *running->get_if<bool>()) {
        start_host();
      } else {
        st.host.set(std::nullopt);
      }
    } else if (ctl == "open_window" || ctl == "close_window") {
      std::string label = text_member(v, "label").value_or("");
      if (ctl == "close_window") dispatcher_->window_closed(label);
      std::lock_guard lock(mutex_);
      if (ctl == "open_window") {
        windows_.insert(label);
        if (auto target = text_member(v, "target")) viewer_targets_[label] = *target;
      } else {
        windows_.erase(label);
        viewer_targets_.erase(label);
      }
    }
    std::lock_guard lock(mutex_);
    flush_caused();
    print("{\"n\":" + n + ",\"ok\":null}");
  }

  void caused(std::string line) {
    std::lock_guard lock(mutex_);
    flush_host_posts();
    print(line);
  }

  void answer(const std::string& line) {
    std::lock_guard lock(mutex_);
    flush_caused();
    print(line);
    if (pending_ > 0) --pending_;
    answered_.notify_all();
  }

  void flush_caused() { flush_host_posts(); }

  void flush_host_posts() {
    if (!host_rx_) return;
    while (auto c = host_rx_->try_recv()) print(posted_line(c->body));
  }

  void print(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  tqv_core::async::Runtime runtime_;
  TableShell shell_;
  App app_;
  std::optional<cmd::Dispatcher> dispatcher_;
  std::optional<tqv_core::async::QueueReceiver<HostCommand>> host_rx_;
  std::atomic<std::uint64_t> last_input_ms_{0};

  std::mutex mutex_;  // output, windows, pending answers
  std::condition_variable answered_;
  std::size_t pending_ = 0;
  std::set<std::string> windows_;
  farlin_remote_lib::shell::ViewerTargets viewer_targets_;  // viewer label -> canonical target
};

std::expected<void, std::string> TableShell::open_viewer_window(const farlin_remote_lib::shell::ViewerRequest& request) {
  return h_.open_viewer_window(request);
}

#ifdef TQV_HARNESS_QT
// Lines are read on a thread of their own and handled on the GUI thread;
// after the last one the reader waits for the answers (which may need the
// GUI thread themselves) and then ends the loop.
int run_with_qt(int argc, char** argv, const std::filesystem::path& dir) {
  QGuiApplication app(argc, argv);
  Harness harness{dir, farlin_remote_lib::qt::make_qt_clipboard()};
  std::atomic<int> status{0};
  std::thread reader([&] {
    std::string text;
    while (std::getline(std::cin, text)) {
      if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto handle = [&harness, text] { harness.line(text); };
      QMetaObject::invokeMethod(&app, std::move(handle), Qt::BlockingQueuedConnection);
    }
    if (!harness.drain(std::chrono::seconds(30))) {
      std::fprintf(stderr, "command_harness: answers still missing after 30 s\n");
      status = 1;
    }
    QMetaObject::invokeMethod(&app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
  app.exec();
  reader.join();
  return status;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // A test may run the harness with a file-size limit of 0: writes must
  // fail with an error, not end the process.
  std::signal(SIGXFSZ, SIG_IGN);
  // Lines of 28 MB (a 20 MiB body in base64) are read in blocks, not by
  // the character; output goes through stdio alone.
  std::ios::sync_with_stdio(false);
  const char* dir = std::getenv("TQV_DATA_DIR");
  if (!dir || !*dir) {
    std::fprintf(stderr, "command_harness: TQV_DATA_DIR must name the data folder\n");
    return 2;
  }
  if (sodium_init() < 0) return 2;
  const bool qt_clipboard = argc > 1 && std::string_view(argv[1]) == "--qt-clipboard";
  if (qt_clipboard) {
#ifdef TQV_HARNESS_QT
    return run_with_qt(argc, argv, std::filesystem::path(dir));
#else
    std::fprintf(stderr, "command_harness: built without Qt\n");
    return 2;
#endif
  }
  Harness harness{std::filesystem::path(dir), nullptr};
  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    harness.line(text);
  }
  if (!harness.drain(std::chrono::seconds(30))) {
    std::fprintf(stderr, "command_harness: answers still missing after 30 s\n");
    return 1;
  }
  return 0;
}
