#include "app/qt/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <thread>

#include <QLocalSocket>

#include <nlohmann/json.hpp>

#include "app/setup.hpp"
#include "fs/atomic_write.hpp"
#include "log/log.hpp"
#include "records/json_write.hpp"

namespace farlin_remote_lib::qt {

std::string encode_hand_over(const HandOver& h) {
  nlohmann::json j{{"args", h.args}, {"cwd", h.cwd}};
  return tqv_core::records::to_compact_text(j);
}

std::optional<HandOver> decode_hand_over(const std::string& bytes) {
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (!j.is_object() || !j.contains("args") || !j["args"].is_array() || !j.contains("cwd") || !j["cwd"].is_string())
    return std::nullopt;
  HandOver h;
  for (auto& a : j["args"]) {
    if (!a.is_string()) return std::nullopt;
    h.args.push_back(a.get<std::string>());
  }
  h.cwd = j["cwd"].get<std::string>();
  return h;
}

std::string instance_dir() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return runtime;
  // The same folder for every start of this user, whatever its environment
  // otherwise: the data folder the program keeps its identity in.
  auto data = data_directory();
  if (!data) return {};
  if (!tqv_core::fs::make_folders(*data, tqv_core::fs::Access::Owner)) return {};
  return data->string();
}

SingleInstance::Role SingleInstance::claim(const std::string& runtime_dir, const HandOver& mine) {
  if (runtime_dir.empty()) return Role::Unavailable;
  const std::string lock_path = runtime_dir + "/app.farlin.remote.lock";
  socket_path_ = QString::fromStdString(runtime_dir + "/app.farlin.remote.sock");
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) return Role::Unavailable;
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return Role::First;

  const QByteArray message = QByteArray::fromStdString(encode_hand_over(mine));
  auto deadline = std::chrono::steady_clock::now() + kClaimWait;
  bool said = false;
  while (std::chrono::steady_clock::now() < deadline) {
    QLocalSocket socket;
    socket.connectToServer(socket_path_);
    if (socket.waitForConnected(500)) {
      socket.write(message);
      socket.waitForBytesWritten(1000);
      socket.disconnectFromServer();
      ::close(lock_fd_);
      lock_fd_ = -1;
      return Role::Handed;
    }
    // No server: the holder is starting, or ending and no longer serving;
    // once it has ended the lock is free.
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return Role::First;
    // Said once: a start that seems to hang tells why (before any log).
    if (!said) {
      std::fprintf(stderr, "Farlin Remote: działająca kopia nie przyjmuje teraz przekazania; czekam do %lld s, aż przyjmie albo się zakończy\n",
                   static_cast<long long>(kClaimWait.count()));
      said = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Neither answered nor ended: do not start a second copy next to it.
  ::close(lock_fd_);
  lock_fd_ = -1;
  return Role::Stuck;
}

bool SingleInstance::listen(std::function<void(HandOver)> on_second) {
  // The lock is ours, so a socket left here belongs to a dead instance.
  QLocalServer::removeServer(socket_path_);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socket_path_)) {
    TQV_WARN("app", "jedna instancja: nie można nasłuchiwać: {}", server_->errorString().toStdString());
    return false;
  }
  connect(server_, &QLocalServer::newConnection, this, [this, on_second] {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      auto* buffer = new QByteArray;
      connect(s, &QLocalSocket::readyRead, s, [s, buffer] {
        *buffer += s->readAll();
        if (buffer->size() > kHandOverMax) s->abort();
      });
      connect(s, &QLocalSocket::disconnected, s, [s, buffer, on_second] {
        *buffer += s->readAll();
        if (buffer->size() <= kHandOverMax)
          if (auto h = decode_hand_over(buffer->toStdString())) on_second(std::move(*h));
        delete buffer;
        s->deleteLater();
      });
    }
  });
  return true;
}

void SingleInstance::stop_serving() {
  if (!server_) return;
  server_->close();
  QLocalServer::removeServer(socket_path_);
}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace farlin_remote_lib::qt
