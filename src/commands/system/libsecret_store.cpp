#include "commands/system/libsecret_store.hpp"

#include <libsecret/secret.h>

#include <memory>

#include <fmt/format.h>

namespace farlin_remote_lib::commands {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.farlin.remote.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// A secret returned by libsecret lives in non-pageable memory; it is
// released (and wiped) with its own function.
struct PasswordFree {
  void operator()(gchar* p) const { secret_password_free(p); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct ContextUnref {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
struct SourceDrop {
  void operator()(GSource* s) const {
    g_source_destroy(s);
    g_source_unref(s);
  }
};

std::string error_text(const GError* e) {
  return e && e->message ? std::string(e->message) : std::string("magazyn haseł: nieznany błąd");
}

// One libsecret call in its asynchronous form, run on a main context of the
// calling thread until it finishes: its cancellable is cancelled when the
// store's limit passes or the store closes, and libsecret then ends the call
// (and any D-Bus call under it) at once.
class Call {
 public:
  explicit Call(LibsecretStore& store)
      : store_(store), context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_.get());
  }
  ~Call() {
    timer_.reset();
    g_main_context_pop_thread_default(context_.get());
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  GCancellable* cancellable() { return static_cast<GCancellable*>(cancellable_.get()); }
  static void ready(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<Call*>(self)->result_.reset(G_ASYNC_RESULT(g_object_ref(result)));
  }

  // Starts the call with `start(cancellable, ready, this)` and waits for its
  // result; none when the store was closed before it began.
  template <class Start>
  GAsyncResult* run(Start start) {
    if (!store_.enter(cancellable())) return nullptr;
    timer_.reset(g_timeout_source_new(static_cast<guint>(store_.limit().count())));
    g_source_set_callback(
        timer_.get(),
        [](gpointer self) -> gboolean {
          auto* call = static_cast<Call*>(self);
          call->timed_out_ = true;
          g_cancellable_cancel(call->cancellable());
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(timer_.get(), context_.get());
    start(cancellable(), &Call::ready, this);
    while (!result_) g_main_context_iteration(context_.get(), TRUE);
    store_.leave(cancellable());
    return static_cast<GAsyncResult*>(result_.get());
  }

  // The text of a failed call: the store's own when it gave up or closed.
  std::string failure(const GError* e) const {
    if (timed_out_) return fmt::format("magazyn haseł nie odpowiada ({} s)", (store_.limit().count() + 999) / 1000);
    if (!result_ || g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      return "magazyn haseł nie odpowiada: program się kończy";
    return error_text(e);
  }

 private:
  LibsecretStore& store_;
  std::unique_ptr<GMainContext, ContextUnref> context_;
  std::unique_ptr<void, ObjectUnref> cancellable_;
  std::unique_ptr<GSource, SourceDrop> timer_;
  std::unique_ptr<GAsyncResult, ObjectUnref> result_;
  bool timed_out_ = false;
};

}  // namespace

LibsecretStore::LibsecretStore(std::chrono::milliseconds limit) : limit_(limit) {}

LibsecretStore::~LibsecretStore() { close(); }

bool LibsecretStore::enter(GCancellable* call) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  running_.insert(call);
  return true;
}

void LibsecretStore::leave(GCancellable* call) {
  std::lock_guard lock(mutex_);
  running_.erase(call);
}

void LibsecretStore::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (GCancellable* c : running_) g_cancellable_cancel(c);
}

std::expected<std::optional<std::string>, std::string> LibsecretStore::get(const SecretEntry& entry) {
  Call call(*this);
  GAsyncResult* done = call.run([&](GCancellable* c, GAsyncReadyCallback ready, gpointer self) {
    secret_password_lookup(schema(), c, ready, self, "service", entry.service.c_str(), "account",
                           entry.account.c_str(), nullptr);
  });
  if (!done) return std::unexpected(call.failure(nullptr));
  GError* raw = nullptr;
  PasswordPtr found(secret_password_lookup_finish(done, &raw));
  ErrorPtr error(raw);
  if (error) return std::unexpected(call.failure(error.get()));
  if (!found) return std::nullopt;
  return std::optional<std::string>(std::string(found.get()));
}

std::expected<void, std::string> LibsecretStore::set(const SecretEntry& entry, std::string_view secret) {
  // libsecret takes a NUL-terminated text; a page's string may hold U+0000.
  if (secret.find('\0') != std::string_view::npos) return std::unexpected(std::string("magazyn haseł: znak NUL w haśle"));
  const std::string label = fmt::format("Farlin Remote: {}", entry.account);
  std::string value(secret);
  Call call(*this);
  GAsyncResult* done = call.run([&](GCancellable* c, GAsyncReadyCallback ready, gpointer self) {
    secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), c, ready, self,
                          "service", entry.service.c_str(), "account", entry.account.c_str(), nullptr);
  });
  secret_password_wipe(value.data());
  if (!done) return std::unexpected(call.failure(nullptr));
  GError* raw = nullptr;
  const gboolean ok = secret_password_store_finish(done, &raw);
  ErrorPtr error(raw);
  if (!ok || error) return std::unexpected(call.failure(error.get()));
  return {};
}

std::expected<void, std::string> LibsecretStore::remove(const SecretEntry& entry) {
  Call call(*this);
  GAsyncResult* done = call.run([&](GCancellable* c, GAsyncReadyCallback ready, gpointer self) {
    secret_password_clear(schema(), c, ready, self, "service", entry.service.c_str(), "account",
                          entry.account.c_str(), nullptr);
  });
  if (!done) return std::unexpected(call.failure(nullptr));
  GError* raw = nullptr;
  // False without an error: there was nothing to delete.
  secret_password_clear_finish(done, &raw);
  ErrorPtr error(raw);
  if (error) return std::unexpected(call.failure(error.get()));
  return {};
}

}  // namespace farlin_remote_lib::commands
