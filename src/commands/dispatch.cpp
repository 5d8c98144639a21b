/*
 * Takes a page's call from its name to its answer. The name finds a table row, the window is
 * checked against the access list, and call and responder move together into one Ctx, owned by
 * whatever runs the handler. The synchronous forms pass through one guard that turns an exception
 * into a log line and an answer. Credential-store calls also share a counter and a closed flag,
 * which bound the calls in flight and let close() end the waiting ones before it joins their
 * threads.
 */
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "commands/acl.hpp"
#include "commands/commands.hpp"
#include "log/log.hpp"

namespace farlin_remote_lib::commands {
namespace {

constexpr std::string_view kTarget = "app";

// A body that throws is a fault of ours: logged, and the call still gets
// its one answer.
void run_guarded(SyncHandler handler, Ctx& ctx) {
  try {
    handler(ctx);
  } catch (const std::exception& e) {
    TQV_ERROR(kTarget, "polecenie {}: wyjątek: {}", ctx.call.name, e.what());
  } catch (...) {
    TQV_ERROR(kTarget, "polecenie {}: nieznany wyjątek", ctx.call.name);
  }
  // A handler may throw after it has answered; the check keeps that first answer and avoids a
  // second one.
  if (!ctx.responder.answered()) ctx.responder.answer(fail("err.unknown"));
}

}  // namespace

Dispatcher::Dispatcher(App& app, Services services) : app_(app), services_(std::move(services)) {
  if (!services_.clipboard) services_.clipboard = std::make_shared<tqv_core::platform::MemoryClipboard>();
  if (!services_.clipx) services_.clipx = std::make_shared<clipx::ClipXWindows>();
}

Dispatcher::~Dispatcher() { close(); }

void Dispatcher::close() {
  // The exchange lets only the first caller go on, so the destructor does nothing more after an
  // explicit close().
  if (keyring_closed_.exchange(true)) return;
  // Must come before the join: the store's waiting calls hold the pool's threads, and join() would
  // wait for them.
  if (services_.secrets) services_.secrets->close();
  keyring_.join();
}

void Dispatcher::window_closed(std::string_view label) { services_.clipx->close_window(std::string(label)); }

bool Dispatcher::invoke_handler(Call call, Responder::Sink sink) {
  const Row* row = find_command(call.name);
  if (!row) return false;
  Responder responder(std::string(row->name), std::move(sink));
  if (!command_allowed(call.window, row->name)) {
    responder.answer(fail(fmt::format("Command {} not allowed by ACL", row->name)));
    return true;
  }
  Ctx ctx(app_, services_, std::move(call), std::move(responder));
  switch (row->form) {
    case Form::Inline:
    case Form::Wrapper:
      run_guarded(row->sync, ctx);
      break;
    case Form::Blocking: {
      // The context moves into the job because this function returns before the job runs. It is
      // mutable since the handler takes a non-const Ctx.
      auto job = [handler = row->sync, ctx = std::move(ctx)]() mutable { run_guarded(handler, ctx); };
      boost::asio::post(app_.runtime.blocking_pool(), std::move(job));
      break;
    }
    case Form::Keyring: {
      if (keyring_closed_) {
        ctx.responder.answer(fail("magazyn haseł nie odpowiada: program się kończy"));
        break;
      }
      // fetch_add returns the count before this call. With 7 in flight it returns 7 and the call
      // becomes the eighth; with 8 it returns 8, and the addition is taken back.
      if (keyring_busy_.fetch_add(1) >= kKeyringCalls) {
        keyring_busy_.fetch_sub(1);
        TQV_WARN(kTarget, "polecenie {}: magazyn haseł nie odpowiada na wcześniejsze wywołania", ctx.call.name);
        ctx.responder.answer(fail("magazyn haseł nie odpowiada: zbyt wiele oczekujących wywołań"));
        break;
      }
      auto job = [this, handler = row->sync, ctx = std::move(ctx)]() mutable {
        run_guarded(handler, ctx);
        // run_guarded catches what the handler throws, so the place is given back then too.
        keyring_busy_.fetch_sub(1);
      };
      boost::asio::post(keyring_, std::move(job));
      break;
    }
    case Form::Async:
      // The task owns the call: no handle is kept, it runs to its end even
      // when the page has gone, and its responder answers "err.unknown" if
      // it ends without an answer.
      tqv_core::async::spawn(app_.runtime.executor(), row->task(std::move(ctx)), std::string(row->name));
      break;
  }
  return true;
}

}  // namespace farlin_remote_lib::commands
