// One running program per user: the first start holds a lock in
// $XDG_RUNTIME_DIR (in the program's own data folder when there is none, as
// in a `su` shell) and listens on an owner-only local socket there; a later
// start hands its arguments and working directory over and ends.
#pragma once

#include <QLocalServer>
#include <QObject>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace farlin_remote_lib::qt {

inline constexpr qint64 kHandOverMax = 64 * 1024;
inline constexpr std::chrono::seconds kClaimWait{15};

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};

// Encoded as one JSON object; decoding refuses anything else.
std::string encode_hand_over(const HandOver& h);
std::optional<HandOver> decode_hand_over(const std::string& bytes);

// Where the lock and the socket lie: $XDG_RUNTIME_DIR, else the program's
// data folder (made owner-only when missing); empty when neither is known.
std::string instance_dir();

class SingleInstance final : public QObject {
  Q_OBJECT
 public:
  // Stuck: a holder that neither took the hand-over nor ended in time.
  enum class Role { First, Handed, Unavailable, Stuck };
  // Takes the lock or hands over to the holder. While the holder is starting
  // its server or ending (it stops serving first), waits for either, at most
  // kClaimWait.
  Role claim(const std::string& runtime_dir, const HandOver& mine);
  // First only: serves later starts until stop_serving or the object goes.
  bool listen(std::function<void(HandOver)> on_second);
  // The program is ending: later starts wait for the lock instead of
  // handing over to a process that will not act on it.
  void stop_serving();
  ~SingleInstance() override;

 private:
  int lock_fd_ = -1;
  QString socket_path_;
  QLocalServer* server_ = nullptr;
};

}  // namespace farlin_remote_lib::qt
