/*
 * Turns one text frame into a SignalIn and writes a SignalOut as a tagged object. Reading goes in
 * two steps: read_tagged_message finds the tag and keeps the other members, then from_str switches
 * on the tag's index and fills any fields through a FieldSpec table and a lambda. Table and lambda
 * are tied only by position, so they must be changed together. Writing visits the body, and each
 * overload puts the tag first and then its own members.
 */
#include "records/signal_msg.hpp"

#include <array>

#include "records/fields.hpp"
#include "records/record_reader.hpp"

namespace tqv_core::records {
namespace {

using Done = std::expected<void, std::string>;
using P = Presence;

// In the declaration order of the variants, which the "unknown variant" list
// and the switch in from_str follow.
constexpr std::array<std::string_view, 8> kTags{"registered", "incoming", "signal", "bye",
                                                "ping",       "pong",     "error",  "update_available"};
// This checks the count only. An alternative added to Body without a tag stops the build, but two
// tags in swapped order would still compile and send frames to the wrong struct.
static_assert(std::variant_size_v<SignalIn::Body> == kTags.size());
constexpr TaggedShape kShape{"SignalIn", kTags};

// The place of a key is the index its lambda receives: id is 0, turn is 1, alias is 2. Inserting a
// key in the middle shifts the later cases.
constexpr std::array<FieldSpec, 3> kRegistered{{{"id", P::required}, {"turn", P::optional}, {"alias", P::optional}}};
constexpr std::array<FieldSpec, 13> kIncoming{{
    {"session", P::required},
    {"from", P::defaulted},
    {"from_id", P::defaulted},
    {"from_name", P::defaulted},
    {"from_alias", P::optional},
    {"alias_changed_recently", P::defaulted},
    {"id_restored", P::defaulted},
    {"same_account", P::defaulted},
    {"account", P::optional},
    {"message", P::optional},
    {"from_pub", P::optional},
    {"from_pub_changed_at", P::optional},
    {"via_invite", P::optional},
}};
constexpr std::array<FieldSpec, 2> kSignal{{{"session", P::required}, {"data", P::required}}};
// Only session must be present; without a reason the lambda is not called for it and the string
// stays empty.
constexpr std::array<FieldSpec, 2> kBye{{{"session", P::required}, {"reason", P::defaulted}}};
constexpr std::array<FieldSpec, 2> kError{{{"code", P::defaulted}, {"msg", P::defaulted}}};
constexpr std::array<FieldSpec, 1> kUpdate{{{"version", P::defaulted}}};

// Takes a value of any kind, null and nested containers included, and reports no error of its own.
Done read_json(JsonValue& dst, const BufferedValue& v) {
  dst = to_json_value(v);
  return {};
}

// Wraps one variant's reading result into the message.
template <typename Msg, typename F>
std::expected<SignalIn, std::string> variant(const TaggedMessage& m, std::string_view name,
                                             std::span<const FieldSpec> fields, F&& assign) {
  auto msg = read_variant<Msg>(m, name, fields, std::forward<F>(assign));
  if (!msg) return std::unexpected(std::move(msg.error()));
  // The eight structs are distinct types, so the type of Msg alone selects the alternative of
  // Body.
  return SignalIn{std::move(*msg)};
}

// Takes no table or lambda because Ping and Pong have nothing to fill; the result is just the
// empty struct as the active alternative.
template <typename Msg>
std::expected<SignalIn, std::string> unit(const TaggedMessage& m, std::string_view name) {
  auto msg = read_unit_variant<Msg>(m, name);
  if (!msg) return std::unexpected(std::move(msg.error()));
  return SignalIn{std::move(*msg)};
}

}  // namespace

std::expected<SignalIn, std::string> SignalIn::from_str(std::string_view text) {
  auto m = read_tagged_message(text, kShape);
  if (!m) return std::unexpected(m.error());
  // The index is the tag's place in kTags, so a frame tagged bye arrives as 3. The default stands
  // for 7, update_available; a tag appended to kTags needs its own case before it.
  switch (m->variant) {
    case 0:
      return variant<Registered>(*m, "SignalIn::Registered", kRegistered,
                                 [](Registered& r, std::size_t i, const BufferedValue& v) -> Done {
                                   switch (i) {
                                     case 0: return assign_field(r.id, read_str_field, v);
                                     case 1: return assign_field(r.turn, TurnInfo::deserialize_optional, v);
                                     default: return assign_field(r.alias, read_opt_str_field, v);
                                   }
                                 });
    case 1:
      return variant<Incoming>(*m, "SignalIn::Incoming", kIncoming,
                               [](Incoming& r, std::size_t i, const BufferedValue& v) -> Done {
                                 switch (i) {
                                   case 0: return assign_field(r.session, read_str_field, v);
                                   case 1: return assign_field(r.from, read_str_field, v);
                                   case 2: return assign_field(r.from_id, read_str_field, v);
                                   case 3: return assign_field(r.from_name, read_str_field, v);
                                   case 4: return assign_field(r.from_alias, read_opt_str_field, v);
                                   case 5: return assign_field(r.alias_changed_recently, read_bool_field, v);
                                   case 6: return assign_field(r.id_restored, read_bool_field, v);
                                   case 7: return assign_field(r.same_account, read_bool_field, v);
                                   case 8: return assign_field(r.account, read_opt_str_field, v);
                                   case 9: return assign_field(r.message, read_opt_str_field, v);
                                   case 10: return assign_field(r.from_pub, read_opt_str_field, v);
                                   case 11: return assign_field(r.from_pub_changed_at, read_opt_u64_field, v);
                                   default: return assign_field(r.via_invite, Invite::deserialize_optional, v);
                                 }
                               });
    case 2:
      return variant<Signal>(*m, "SignalIn::Signal", kSignal, [](Signal& r, std::size_t i, const BufferedValue& v) -> Done {
        if (i == 0) return assign_field(r.session, read_str_field, v);
        // Index 1 is data, the only field that skips assign_field, because read_json writes the
        // target itself.
        return read_json(r.data, v);
      });
    case 3:
      return variant<Bye>(*m, "SignalIn::Bye", kBye, [](Bye& r, std::size_t i, const BufferedValue& v) -> Done {
        // Both targets are std::string, so the conditional yields the member itself rather than a
        // copy.
        return assign_field(i == 0 ? r.session : r.reason, read_str_field, v);
      });
    case 4: return unit<Ping>(*m, "SignalIn::Ping");
    case 5: return unit<Pong>(*m, "SignalIn::Pong");
    case 6:
      return variant<Error>(*m, "SignalIn::Error", kError, [](Error& r, std::size_t i, const BufferedValue& v) -> Done {
        return assign_field(i == 0 ? r.code : r.msg, read_str_field, v);
      });
    default:
      return variant<UpdateAvailable>(*m, "SignalIn::UpdateAvailable", kUpdate,
                                      [](UpdateAvailable& r, std::size_t, const BufferedValue& v) -> Done {
                                        return assign_field(r.version, read_str_field, v);
                                      });
  }
}

void SignalOut::serialize(std::string& out) const {
  ObjectWriter w(out);
  struct Visitor {
    ObjectWriter& w;
    void operator()(const Register& m) const {
      write_str_field(w, "t", "register");
      write_u32_field(w, "v", m.v);
      // A missing id is still handed to the writer, whereas a missing pub is tested for below and
      // its member is left out.
      write_opt_str_field(w, "id", m.id);
      write_str_field(w, "key", m.key);
      write_str_field(w, "name", m.name);
      write_str_field(w, "os", m.os);
      write_str_field(w, "app", m.app);
      if (m.pub) write_opt_str_field(w, "pub", m.pub);
    }
    void operator()(const Signal& m) const {
      write_str_field(w, "t", "signal");
      write_str_field(w, "session", m.session);
      write_value_field(w, "data", m.data);
    }
    void operator()(const Bye& m) const {
      write_str_field(w, "t", "bye");
      write_str_field(w, "session", m.session);
      write_str_field(w, "reason", m.reason);
    }
    void operator()(const Ping&) const { write_str_field(w, "t", "ping"); }
    void operator()(const Pong&) const { write_str_field(w, "t", "pong"); }
  };
  // Each alternative of Body needs an overload in Visitor, otherwise this does not compile. The
  // writer is finished only after the visit, once the members are written.
  std::visit(Visitor{w}, body);
  w.finish();
}

std::string SignalOut::serialize() const {
  std::string out;
  serialize(out);
  return out;
}

}  // namespace tqv_core::records
