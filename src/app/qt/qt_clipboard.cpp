#include "app/qt/qt_clipboard.hpp"

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QList>
#include <QMetaObject>
#include <QMimeData>
#include <QPointer>
#include <QThread>
#include <QUrl>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>

#include "clip/png.hpp"

namespace farlin_remote_lib::qt {
namespace {

using tqv_core::platform::ClipboardImage;

template <typename T>
using Result = std::expected<T, std::string>;

std::unexpected<std::string> error(const char* text) { return std::unexpected(std::string(text)); }

constexpr const char* kPng = "image/png";
constexpr const char* kGnomeFiles = "x-special/gnome-copied-files";

QClipboard* board() { return QGuiApplication::clipboard(); }

// Sees the PropertyNotify of one root-window property go by.
class PropertySeen final : public QAbstractNativeEventFilter {
 public:
  explicit PropertySeen(xcb_atom_t atom) : atom_(atom) {}
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* e = static_cast<xcb_generic_event_t*>(message);
    if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
        reinterpret_cast<xcb_property_notify_event_t*>(e)->atom == atom_)
      seen = true;
    return false;  // Qt still handles it, and takes its time stamp
  }
  bool seen = false;

 private:
  xcb_atom_t atom_;
};

// Qt asks for the selection with the time of the last X event it handled.
// When another client took the selection later than that (nothing reached
// our windows since), the server refuses the request. A zero-length append
// to a property of the root window, whose changes Qt watches, brings an
// event with the server's present time.
void refresh_x_time() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return;
  xcb_connection_t* c = x11->connection();
  static constexpr char kName[] = "_FARLIN_CLIPBOARD_TIME";
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kName - 1, kName), nullptr);
  if (!reply) return;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (!screen) return;
  PropertySeen filter(atom);
  QCoreApplication::instance()->installNativeEventFilter(&filter);
  xcb_change_property(c, XCB_PROP_MODE_APPEND, screen->root, atom, XCB_ATOM_STRING, 8, 0, nullptr);
  xcb_flush(c);
  QElapsedTimer waited;
  waited.start();
  while (!filter.seen && waited.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
  QCoreApplication::instance()->removeNativeEventFilter(&filter);
}

// A write that did not take the X selection has not happened: once more
// with a fresh time, then an error.
template <typename F>
Result<void> take_selection(F&& write) {
  write();
  if (board()->ownsClipboard()) return {};
  refresh_x_time();
  write();
  if (!board()->ownsClipboard()) return error("clipboard: the X selection could not be taken");
  return {};
}

Result<std::string> read_text() {
  const QMimeData* data = board()->mimeData(QClipboard::Clipboard);
  if (!data || !data->hasText()) return error("clipboard: no text");
  return data->text().toStdString();
}

Result<void> write_text(const std::string& text) {
  return take_selection([&] { board()->setText(QString::fromStdString(text), QClipboard::Clipboard); });
}

Result<ClipboardImage> read_image() {
  const QMimeData* data = board()->mimeData(QClipboard::Clipboard);
  if (!data || !data->hasFormat(kPng)) return error("clipboard: no PNG image");
  const QByteArray png = data->data(kPng);
  return tqv_core::clip::decode_png({reinterpret_cast<const std::uint8_t*>(png.constData()),
                                     static_cast<std::size_t>(png.size())});
}

Result<void> write_image(const ClipboardImage& image) {
  auto png = tqv_core::clip::encode_png(image);
  if (!png) return std::unexpected(png.error());
  const QByteArray bytes(reinterpret_cast<const char*>(png->data()), static_cast<qsizetype>(png->size()));
  return take_selection([&] {
    auto* data = new QMimeData;  // the clipboard takes it over
    data->setData(kPng, bytes);
    board()->setMimeData(data, QClipboard::Clipboard);
  });
}

Result<std::vector<std::filesystem::path>> read_files() {
  const QMimeData* data = board()->mimeData(QClipboard::Clipboard);
  if (!data || !data->hasUrls()) return error("clipboard: no file list");
  std::vector<std::filesystem::path> out;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) out.emplace_back(url.toLocalFile().toStdString());
  return out;
}

Result<void> write_files(const std::vector<std::filesystem::path>& paths) {
  QList<QUrl> urls;
  QByteArray gnome("copy");
  for (const auto& p : paths) {
    QUrl url = QUrl::fromLocalFile(QString::fromStdString(p.string()));
    gnome += '\n';
    gnome += url.toEncoded();
    urls.push_back(std::move(url));
  }
  return take_selection([&] {
    auto* data = new QMimeData;  // the clipboard takes it over
    data->setUrls(urls);
    data->setData(kGnomeFiles, gnome);
    board()->setMimeData(data, QClipboard::Clipboard);
  });
}

class QtClipboard final : public tqv_core::platform::ClipboardProvider {
 public:
  explicit QtClipboard(std::chrono::milliseconds limit) : limit_(limit) {}

  Result<std::string> get_text() override { return on_gui<std::string>(read_text); }
  Result<void> set_text(const std::string& text) override {
    return on_gui<void>([text] { return write_text(text); });
  }
  Result<ClipboardImage> get_image() override { return on_gui<ClipboardImage>(read_image); }
  Result<void> set_image(const ClipboardImage& image) override {
    return on_gui<void>([image] { return write_image(image); });
  }
  Result<std::vector<std::filesystem::path>> get_files() override {
    return on_gui<std::vector<std::filesystem::path>>(read_files);
  }
  Result<void> set_files(const std::vector<std::filesystem::path>& paths) override {
    return on_gui<void>([paths] { return write_files(paths); });
  }

 private:
  // The job on the GUI thread: at once when called there, else posted and
  // waited for at most limit_. The state is shared with the posted job, so
  // a late job writes into it harmlessly after the caller gave up.
  template <typename T>
  Result<T> on_gui(std::function<Result<T>()> job) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || !qobject_cast<QGuiApplication*>(app)) return error("clipboard: no GUI application");
    if (QThread::currentThread() == app->thread()) return job();
    struct State {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<Result<T>> result;
    };
    auto state = std::make_shared<State>();
    auto run = [state, job = std::move(job)] {
      Result<T> r = job();
      std::lock_guard lock(state->mutex);
      state->result.emplace(std::move(r));
      state->done.notify_all();
    };
    if (!QMetaObject::invokeMethod(app, std::move(run), Qt::QueuedConnection))
      return error("clipboard: the GUI thread is gone");
    std::unique_lock lock(state->mutex);
    if (!state->done.wait_for(lock, limit_, [&] { return state->result.has_value(); }))
      return error("clipboard: the GUI thread did not answer in time");
    return std::move(*state->result);
  }

  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<tqv_core::platform::ClipboardProvider> make_qt_clipboard(std::chrono::milliseconds limit) {
  return std::make_shared<QtClipboard>(limit);
}

}  // namespace farlin_remote_lib::qt
