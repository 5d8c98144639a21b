#include "app/qt/qt_clipboard.hpp"

#include <QByteArray>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QList>
#include <QMetaObject>
#include <QMimeData>
#include <QPointer>
#include <QThread>
#include <QUrl>

#include <condition_variable>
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

// The X server refuses the selection to a request older than the current
// owner's: a write that did not take it has not happened.
Result<void> taken() {
  if (!board()->ownsClipboard()) return error("clipboard: the X selection could not be taken");
  return {};
}

Result<std::string> read_text() {
  const QMimeData* data = board()->mimeData(QClipboard::Clipboard);
  if (!data || !data->hasText()) return error("clipboard: no text");
  return data->text().toStdString();
}

Result<void> write_text(const std::string& text) {
  board()->setText(QString::fromStdString(text), QClipboard::Clipboard);
  return taken();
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
  auto* data = new QMimeData;  // the clipboard takes it over
  data->setData(kPng, QByteArray(reinterpret_cast<const char*>(png->data()), static_cast<qsizetype>(png->size())));
  board()->setMimeData(data, QClipboard::Clipboard);
  return taken();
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
  auto* data = new QMimeData;  // the clipboard takes it over
  data->setUrls(urls);
  data->setData(kGnomeFiles, gnome);
  board()->setMimeData(data, QClipboard::Clipboard);
  return taken();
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
