// The command table the pages call through their window's bridge, and its
// one entry, invoke_handler.
//
// A call whose name is not one of the 58 commands is not handled (the
// bridge refuses it as unknown). A known name from a window whose pages do
// not use it is refused with "Command {name} not allowed by ACL" and nothing
// runs. Otherwise the arguments are decoded and the command runs in its
// form: inline and wrapper commands on the calling thread before
// invoke_handler returns; open_logs and clipx_reveal (they wait on D-Bus) on
// the runtime's blocking pool; the credential-store commands on threads of
// their own (a keyring that does not answer holds them for up to the store's
// limit, never the pool the sessions need); the asynchronous commands as
// tasks on the runtime that own their call. Every handled call is answered
// exactly once, also when its body throws.
#pragma once

#include <atomic>
#include <span>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "commands/args.hpp"

namespace farlin_remote_lib::commands {

enum class Form { Inline, Wrapper, Blocking, Keyring, Async };

// How many credential-store calls may wait at once; a call beyond them
// fails at once instead of queueing behind a keyring that does not answer.
inline constexpr unsigned kKeyringCalls = 8;

// One row of the table: a command's name, form and handler (which decodes
// the arguments and runs the body).
struct Row {
  std::string_view name;
  Form form;
  SyncHandler sync = nullptr;
  AsyncHandler task = nullptr;
};

// The 58 rows, in the order of their areas.
std::span<const Row> command_rows();

// The row of exactly this name (compared whole, byte for byte), found
// among the names of its length without allocating or hashing; null for
// an unknown name.
const Row* find_command(std::string_view name);

class Dispatcher {
 public:
  // Fills in the in-memory clipboard and a fresh transfer state when the
  // services bring none.
  Dispatcher(App& app, Services services);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  ~Dispatcher();

  // False, with `sink` unused, for a name that is not a command.
  bool invoke_handler(Call call, Responder::Sink sink);

  Services& services() { return services_; }

  // A window has closed: its transfer state goes (unfinished receive offers
  // removed from disk, its local offer dropped). On the thread that saw it.
  void window_closed(std::string_view label);

  // The program is ending: the credential store's waiting calls end (and
  // are answered) at once, and their threads are joined. Later credential
  // calls fail straight away.
  void close();

 private:
  App& app_;
  Services services_;
  boost::asio::thread_pool keyring_{kKeyringCalls};
  std::atomic<unsigned> keyring_busy_{0};
  std::atomic<bool> keyring_closed_{false};
};

}  // namespace farlin_remote_lib::commands
