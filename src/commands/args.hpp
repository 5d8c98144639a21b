// Argument decoding. A command's row names its parameters in order, as
// types: page arguments by key (Str<"session">, U32<"id">, PermArg<"perm">)
// and the values the native side supplies (St, AppRef, WindowLabel, Env, the raw
// body). They are decoded one after the other; the first missing or
// ill-typed one refuses the call with a text naming its key and the
// command, before the body runs. Page members that no parameter names, and
// page members named like an injected value ("st", "window"), are ignored.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/call.hpp"
#include "commands/records.hpp"
#include "commands/services.hpp"
#include "records/buffered_value.hpp"
#include "records/fields.hpp"
#include "records/json_write.hpp"

namespace farlin_remote_lib::commands {

// Everything a command needs: the application handle, the services, the
// call and its responder. Moved into the task of an asynchronous command.
class Ctx {
 public:
  Ctx(App& app, Services& services, Call call, Responder responder)
      : app(app), services(services), call(std::move(call)), responder(std::move(responder)) {}
  Ctx(Ctx&&) = default;

  App& app;
  Services& services;
  Call call;
  Responder responder;

  // "invalid args `{key}` for command `{name}`: {why}"
  std::string refusal(std::string_view key, std::string_view why) const;

  // The member `key` of the argument object: null when it is missing, a
  // refusal when the payload is a raw body or no JSON object.
  Read<const tqv_core::records::BufferedValue*> member(std::string_view key);

  // A page argument read with `reader`; a missing member is refused, or, for
  // an optional type, read as null.
  template <typename F>
  auto page(std::string_view key, bool optional, F&& reader)
      -> Read<typename std::invoke_result_t<F, const tqv_core::records::BufferedValue&>::value_type> {
    auto m = member(key);
    if (!m) return std::unexpected(std::move(m.error()));
    if (!*m) {
      if (!optional) return std::unexpected(refusal(key, "missing required key " + std::string(key)));
      static const tqv_core::records::BufferedValue null_value;
      return reader(null_value);
    }
    auto v = reader(**m);
    if (!v) return std::unexpected(refusal(key, v.error()));
    return v;
  }

 private:
  bool parsed_ = false;
  std::optional<tqv_core::records::BufferedValue> args_;
  std::string parse_error_;
};

// A key given as a template argument: Str<"session">.
template <std::size_t N>
struct Key {
  char text[N]{};
  constexpr Key(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace arg {

Read<tqv_core::records::JsonValue> read_json(const tqv_core::records::BufferedValue& v);
Read<std::optional<tqv_core::records::JsonValue>> read_opt_json(const tqv_core::records::BufferedValue& v);

}  // namespace arg

template <Key K>
struct Str {
  using type = std::string;
  static Read<type> read(Ctx& c) { return c.page(K.view(), false, tqv_core::records::read_str_field); }
};
template <Key K>
struct OptStr {
  using type = std::optional<std::string>;
  static Read<type> read(Ctx& c) { return c.page(K.view(), true, tqv_core::records::read_opt_str_field); }
};
template <Key K>
struct Bool {
  using type = bool;
  static Read<type> read(Ctx& c) { return c.page(K.view(), false, tqv_core::records::read_bool_field); }
};
template <Key K>
struct U32 {
  using type = std::uint32_t;
  static Read<type> read(Ctx& c) { return c.page(K.view(), false, tqv_core::records::read_u32_field); }
};
template <Key K>
struct U64 {
  using type = std::uint64_t;
  static Read<type> read(Ctx& c) { return c.page(K.view(), false, tqv_core::records::read_u64_field); }
};
template <Key K>
struct Json {
  using type = tqv_core::records::JsonValue;
  static Read<type> read(Ctx& c) { return c.page(K.view(), false, arg::read_json); }
};
template <Key K>
struct OptJson {
  using type = std::optional<tqv_core::records::JsonValue>;
  static Read<type> read(Ctx& c) { return c.page(K.view(), true, arg::read_opt_json); }
};
template <Key K>
struct PermArg {
  using type = Perm;
  static Read<type> read(Ctx& c) { return c.page(K.view(), false, read_perm); }
};
template <Key K>
struct PatchArg {
  using type = ConfigPatch;
  static Read<type> read(Ctx& c) { return c.page(K.view(), false, read_config_patch); }
};
template <Key K>
struct OfferItemsArg {
  using type = std::vector<OfferItem>;
  static Read<type> read(Ctx& c) { return c.page(K.view(), false, read_offer_items); }
};

// Injected: the application state; refused under the key "st" until the
// setup step has installed it.
struct St {
  using type = std::reference_wrapper<AppState>;
  static Read<type> read(Ctx& c);
};
// Injected: the application handle.
struct AppRef {
  using type = std::reference_wrapper<App>;
  static Read<type> read(Ctx& c) { return std::ref(c.app); }
};
// Injected: the services and seams.
struct Env {
  using type = std::reference_wrapper<Services>;
  static Read<type> read(Ctx& c) { return std::ref(c.services); }
};
// Injected: the calling window's label.
struct WindowLabel {
  using type = std::string;
  static Read<type> read(Ctx& c) { return c.call.window; }
};
// The raw body; none when the page sent JSON (the command answers
// "bad_body" itself).
struct RawBody {
  using type = std::optional<std::string>;
  static Read<type> read(Ctx& c);
};
// Injected: the transfer state of the calling window, made at its first use.
struct WindowClip {
  using type = std::shared_ptr<clipx::ClipX>;
  static Read<type> read(Ctx& c) { return c.services.clipx->for_window(c.call.window); }
};
struct Headers {
  using type = std::vector<std::pair<std::string, std::string>>;
  static Read<type> read(Ctx& c) { return c.call.headers; }
};

// Decodes the parameters in order; the first refusal ends the decoding.
template <typename... P>
Read<std::tuple<typename P::type...>> decode(Ctx& c) {
  std::tuple<std::optional<typename P::type>...> got;
  std::optional<std::string> refused;
  auto one = [&]<std::size_t I, typename S>() {
    if (refused) return;
    auto r = S::read(c);
    if (!r) {
      refused = std::move(r.error());
      return;
    }
    std::get<I>(got).emplace(std::move(*r));
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (one.template operator()<I, P>(), ...);
  }(std::index_sequence_for<P...>{});
  if (refused) return std::unexpected(std::move(*refused));
  return std::apply([](auto&... v) { return std::tuple<typename P::type...>(std::move(*v)...); }, got);
}

// A command that runs on the calling thread (or the blocking pool) and
// returns its outcome.
using SyncHandler = void (*)(Ctx&);
// A command whose task owns the call.
using AsyncHandler = boost::asio::awaitable<void> (*)(Ctx);

template <auto Body, typename... P>
void run(Ctx& c) {
  auto args = decode<P...>(c);
  if (!args) return c.responder.answer(fail(std::move(args.error())));
  c.responder.answer(std::apply([](auto&&... a) { return Body(std::forward<decltype(a)>(a)...); }, std::move(*args)));
}

template <auto Body, typename... P>
boost::asio::awaitable<void> run_async(Ctx c) {
  auto args = decode<P...>(c);
  if (!args) {
    c.responder.answer(fail(std::move(args.error())));
    co_return;
  }
  auto work = std::apply([](auto&&... a) { return Body(std::forward<decltype(a)>(a)...); }, std::move(*args));
  Outcome outcome = co_await std::move(work);
  c.responder.answer(std::move(outcome));
}

}  // namespace farlin_remote_lib::commands
