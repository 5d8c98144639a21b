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

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "clip/png.hpp"
#include "clip/png_lane.hpp"
#include "log/log.hpp"

namespace farlin_remote_lib::qt {
namespace {

using tqv_core::platform::ClipboardImage;

template <typename T>
using Result = std::expected<T, std::string>;

std::unexpected<std::string> error(const char* text) { return std::unexpected(std::string(text)); }

constexpr const char* kPng = "image/png";
constexpr const char* kGnomeFiles = "x-special/gnome-copied-files";

QClipboard* board() { return QGuiApplication::clipboard(); }

// Set on the GUI thread while this program writes the clipboard itself, so
// that the change this brings (also a write that failed to take the
// selection) is not counted as another program's copy.
bool own_write = false;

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
  const auto guarded = [&] {
    own_write = true;
    write();
    own_write = false;
  };
  guarded();
  if (board()->ownsClipboard()) return {};
  refresh_x_time();
  guarded();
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

// Which content of the CLIPBOARD selection the toolkit knows of: bumped on
// the GUI thread each time the selection changes hands (other clients'
// copies reach Qt through XFixes) or we write it. Without XFixes nobody
// tells Qt of other clients' copies, and the count is not trusted.
struct Generation {
  std::atomic<std::uint64_t> value{0};
  // Of those changes, how often another program took the selection (each
  // copy there takes it anew).
  std::atomic<std::uint64_t> foreign{0};
  std::atomic<bool> trusted{false};
  bool connected = false;  // GUI thread only
};

bool xfixes_present() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return false;
  xcb_connection_t* c = x11->connection();
  static constexpr char kName[] = "XFIXES";
  xcb_query_extension_reply_t* reply =
      xcb_query_extension_reply(c, xcb_query_extension(c, sizeof kName - 1, kName), nullptr);
  const bool present = reply && reply->present;
  std::free(reply);
  return present;
}

// On the GUI thread, before anything is read or written.
void follow_selection(const std::shared_ptr<Generation>& gen) {
  if (gen->connected) return;
  gen->connected = true;
  QObject::connect(board(), &QClipboard::changed, qApp, [gen](QClipboard::Mode mode) {
    if (mode != QClipboard::Clipboard) return;
    gen->value.fetch_add(1);
    if (!own_write && !board()->ownsClipboard()) gen->foreign.fetch_add(1);
  });
  gen->trusted.store(xfixes_present());
}

// What the GUI thread hands over: the PNG bytes as the selection's owner
// gave them (shared, not copied), and which content they belong to.
struct PngOnBoard {
  std::uint64_t generation = 0;
  Result<QByteArray> png;
};

PngOnBoard fetch_png(const std::shared_ptr<Generation>& gen) {
  follow_selection(gen);
  PngOnBoard out{gen->value.load(), error("clipboard: no PNG image")};
  const QMimeData* data = board()->mimeData(QClipboard::Clipboard);
  if (data && data->hasFormat(kPng)) out.png = data->data(kPng);
  return out;
}

// On the process's one lane for pictures: this thread waits its turn.
Result<ClipboardImage> decode(const QByteArray& png) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(png.constData()),
                                            static_cast<std::size_t>(png.size()));
  if (auto size = tqv_core::clip::png_size(bytes); size && !tqv_core::clip::png_size_allowed(*size)) {
    TQV_WARN("app", "schowek: obraz {}x{} w schowku ponad limit - pomijam", size->width, size->height);
    return error("png: image too large");
  }
  return tqv_core::clip::png_lane().run_wait([bytes] { return tqv_core::clip::decode_png(bytes); });
}

// The GUI thread's part of writing an image: the encoded bytes become the
// selection's content.
Result<std::uint64_t> put_png(const std::shared_ptr<Generation>& gen, const QByteArray& bytes) {
  follow_selection(gen);
  auto taken = take_selection([&] {
    auto* data = new QMimeData;  // the clipboard takes it over
    data->setData(kPng, bytes);
    board()->setMimeData(data, QClipboard::Clipboard);
  });
  gen->value.fetch_add(1);  // ours now, whether Qt said so yet or not
  if (!taken) return std::unexpected(taken.error());
  return gen->value.load();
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
  explicit QtClipboard(std::chrono::milliseconds limit) : limit_(limit) {
    // The selection is followed from the start, so that other programs'
    // copies count before the first read.
    auto watch = [gen = gen_] { follow_selection(gen); };
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || !qobject_cast<QGuiApplication*>(app)) return;
    // Once the GUI loop ends (the program quits and its GUI thread waits for
    // the sessions' end) no job posted there runs: waiting for one would only
    // hold a session's end for the whole limit.
    QObject::connect(app, &QCoreApplication::aboutToQuit, [gate = gate_] {
      std::lock_guard lock(gate->mutex);
      gate->stopped = true;
      gate->done.notify_all();
    });
    if (QThread::currentThread() == app->thread()) watch();
    else QMetaObject::invokeMethod(app, std::move(watch), Qt::QueuedConnection);
  }

  Result<std::string> get_text() override { return on_gui<std::string>(read_text); }
  Result<void> set_text(const std::string& text) override {
    return on_gui<void>([gen = gen_, text] {
      follow_selection(gen);
      return write_text(text);
    });
  }

  // A copy, for a caller that takes the pixels over.
  Result<ClipboardImage> get_image() override {
    auto image = get_image_shared();
    if (!image) return std::unexpected(std::move(image.error()));
    return **image;
  }

  // The watcher asks every second: while the selection has not changed
  // hands the answer is the one decoded before, without the GUI thread and
  // without a copy; else the GUI thread hands over the bytes and the
  // decoding happens here.
  Result<std::shared_ptr<const ClipboardImage>> get_image_shared() override {
    if (auto known = known_image()) return *std::move(known);
    auto fetched = on_gui<PngOnBoard>([gen = gen_]() -> Result<PngOnBoard> { return fetch_png(gen); });
    if (!fetched) return std::unexpected(fetched.error());
    std::optional<SharedImage> image;
    {
      std::lock_guard lock(cache_mutex_);
      if (cache_ && same_png(cache_->png, fetched->png)) image = cache_->image;
    }
    if (!image) {
      if (!fetched->png) {
        image = std::unexpected(fetched->png.error());
      } else if (auto decoded = decode(*fetched->png)) {
        image = std::make_shared<const ClipboardImage>(std::move(*decoded));
      } else {
        image = std::unexpected(std::move(decoded.error()));
      }
    }
    remember(fetched->generation, std::move(fetched->png), *image);
    return *std::move(image);
  }

  Result<void> set_image(const ClipboardImage& image) override {
    return set_image_shared(std::make_shared<const ClipboardImage>(image));
  }

  // Encoded here, on the caller's thread; the GUI thread only takes the
  // selection with the bytes. The picture itself is kept, not copied.
  Result<void> set_image_shared(std::shared_ptr<const ClipboardImage> image) override {
    auto png = tqv_core::clip::encode_png_quick(*image);
    if (!png) return std::unexpected(png.error());
    QByteArray bytes(reinterpret_cast<const char*>(png->data()), static_cast<qsizetype>(png->size()));
    png->clear();
    auto put = on_gui<std::uint64_t>([gen = gen_, bytes] { return put_png(gen, bytes); });
    if (!put) return std::unexpected(put.error());
    remember(*put, Result<QByteArray>(std::move(bytes)), std::move(image));
    return {};
  }

  Result<std::vector<std::filesystem::path>> get_files() override {
    return on_gui<std::vector<std::filesystem::path>>(read_files);
  }
  Result<void> set_files(const std::vector<std::filesystem::path>& paths) override {
    return on_gui<void>([gen = gen_, paths] {
      follow_selection(gen);
      return write_files(paths);
    });
  }
  // The notice that another program took the selection reaches us ahead of
  // anything read from that program, but is counted only once the GUI
  // thread handles it: the events already in are handled first, so a count
  // taken after a read covers the copy that read saw. Without the GUI
  // thread's answer the count so far may still miss that copy: none then.
  std::optional<std::uint64_t> foreign_takes() override {
    auto settled = on_gui<std::uint64_t>([gen = gen_]() -> Result<std::uint64_t> {
      follow_selection(gen);
      QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
      return gen->foreign.load();
    });
    if (!settled) return std::nullopt;
    return *settled;
  }

 private:
  // The job on the GUI thread: at once when called there, else posted and
  // waited for at most limit_, or until the GUI loop has ended. The result
  // is shared with the posted job, so a late job writes into it harmlessly
  // after the caller gave up.
  template <typename T>
  Result<T> on_gui(std::function<Result<T>()> job) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || !qobject_cast<QGuiApplication*>(app)) return error("clipboard: no GUI application");
    if (QThread::currentThread() == app->thread()) return job();
    auto result = std::make_shared<std::optional<Result<T>>>();
    auto run = [gate = gate_, result, job = std::move(job)] {
      Result<T> r = job();
      std::lock_guard lock(gate->mutex);
      result->emplace(std::move(r));
      gate->done.notify_all();
    };
    {
      std::lock_guard lock(gate_->mutex);
      if (gate_->stopped) return error(kGuiStopped);
    }
    if (!QMetaObject::invokeMethod(app, std::move(run), Qt::QueuedConnection))
      return error("clipboard: the GUI thread is gone");
    std::unique_lock lock(gate_->mutex);
    if (!gate_->done.wait_for(lock, limit_, [&] { return result->has_value() || gate_->stopped; }))
      return error("clipboard: the GUI thread did not answer in time");
    if (!result->has_value()) return error(kGuiStopped);
    return std::move(**result);
  }

  static constexpr const char* kGuiStopped = "clipboard: the GUI thread has stopped";

  // Where posted jobs hand back their results, and whether the GUI loop has
  // ended.
  struct Gate {
    std::mutex mutex;
    std::condition_variable done;
    bool stopped = false;
  };

  using SharedImage = Result<std::shared_ptr<const ClipboardImage>>;

  // The last image read or written, for the content it belongs to.
  struct Known {
    std::uint64_t generation = 0;
    Result<QByteArray> png;
    SharedImage image;
  };

  static bool same_png(const Result<QByteArray>& a, const Result<QByteArray>& b) {
    if (!a || !b) return !a && !b && a.error() == b.error();
    // Our own selection hands back the very bytes it was given.
    return (a->constData() == b->constData() && a->size() == b->size()) || *a == *b;
  }

  std::optional<SharedImage> known_image() {
    if (!gen_->trusted.load()) return std::nullopt;
    std::lock_guard lock(cache_mutex_);
    if (!cache_ || cache_->generation != gen_->value.load()) return std::nullopt;
    return cache_->image;
  }

  void remember(std::uint64_t generation, Result<QByteArray> png, SharedImage image) {
    std::lock_guard lock(cache_mutex_);
    cache_ = Known{generation, std::move(png), std::move(image)};
  }

  std::chrono::milliseconds limit_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<Generation> gen_ = std::make_shared<Generation>();
  std::mutex cache_mutex_;
  std::optional<Known> cache_;
};

}  // namespace

std::shared_ptr<tqv_core::platform::ClipboardProvider> make_qt_clipboard(std::chrono::milliseconds limit) {
  return std::make_shared<QtClipboard>(limit);
}

}  // namespace farlin_remote_lib::qt
