/*
 * Reads invitations, their permissions and relay credentials from JSON values that are already
 * parsed. Each record has a table of its fields; read_record_buffered matches the value against it
 * and calls back with a field's index, and the callback stores the value in the member that
 * belongs to that index. Fields not given keep the defaults of the struct, and the first error is
 * returned in place of the record.
 */
#include "records/invite.hpp"

#include <array>

#include "records/fields.hpp"
#include "records/record_reader.hpp"

namespace tqv_core::records {
namespace {

using Done = std::expected<void, std::string>;

// Every field has a default; an array that ends early leaves the rest at it.
constexpr std::array<FieldSpec, 4> kInvitePermFields{{
    {"input", Presence::defaulted},
    {"clipboard", Presence::defaulted},
    {"files", Presence::defaulted},
    {"audio", Presence::defaulted},
}};
constexpr RecordShape kInvitePerm{"InvitePerm", kInvitePermFields};

// The position in this table is the number that the switch in Invite::deserialize tests, so
// entries and cases have to be moved together.
constexpr std::array<FieldSpec, 7> kInviteFields{{
    {"invite_id", Presence::defaulted},
    {"created_at", Presence::defaulted},
    {"perm", Presence::defaulted},
    {"session_limit_secs", Presence::optional},
    {"pin_used", Presence::defaulted},
    {"require_accept", Presence::defaulted},
    {"note", Presence::defaulted},
}};
constexpr RecordShape kInvite{"Invite", kInviteFields};

constexpr std::array<FieldSpec, 4> kTurnFields{{
    {"urls", Presence::defaulted},
    {"username", Presence::defaulted},
    {"credential", Presence::defaulted},
    {"ttl", Presence::defaulted},
}};
constexpr RecordShape kTurn{"TurnInfo", kTurnFields};

}  // namespace

std::expected<InvitePerm, std::string> InvitePerm::deserialize(const BufferedValue& v) {
  InvitePerm p;
  // Same order as kInvitePermFields, because the callback's index picks the slot. All four are
  // bool, so a swapped pair would compile and give one permission the value of another.
  bool* slots[] = {&p.input, &p.clipboard, &p.files, &p.audio};
  auto r = read_record_buffered(v, kInvitePerm, [&](std::size_t i, const BufferedValue& f) -> Done {
    return assign_field(*slots[i], read_bool_field, f);
  });
  if (!r) return std::unexpected(r.error());
  return p;
}

std::expected<Invite, std::string> Invite::deserialize(const BufferedValue& v) {
  Invite inv;
  auto r = read_record_buffered(v, kInvite, [&](std::size_t i, const BufferedValue& f) -> Done {
    switch (i) {
      case 0: return assign_field(inv.invite_id, read_str_field, f);
      case 1: return assign_field(inv.created_at, read_u64_field, f);
      case 2: return assign_field(inv.perm, InvitePerm::deserialize, f);
      case 3: return assign_field(inv.session_limit_secs, read_opt_u64_field, f);
      case 4: return assign_field(inv.pin_used, read_bool_field, f);
      case 5: return assign_field(inv.require_accept, read_bool_field, f);
      // Takes index 6, the last entry of the table; the reader passes no index beyond the table's
      // size.
      default: return assign_field(inv.note, read_str_field, f);
    }
  });
  if (!r) return std::unexpected(r.error());
  return inv;
}

// Only null reads as none. An empty object gives an Invite made of defaults, in which
// require_accept is true.
std::expected<std::optional<Invite>, std::string> Invite::deserialize_optional(const BufferedValue& v) {
  if (v.is_null()) return std::nullopt;
  auto inv = deserialize(v);
  if (!inv) return std::unexpected(inv.error());
  return std::optional<Invite>(std::move(*inv));
}

std::expected<TurnInfo, std::string> TurnInfo::deserialize(const BufferedValue& v) {
  TurnInfo t;
  auto r = read_record_buffered(v, kTurn, [&](std::size_t i, const BufferedValue& f) -> Done {
    switch (i) {
      case 0: return assign_field(t.urls, read_str_list_field, f);
      case 1: return assign_field(t.username, read_str_field, f);
      case 2: return assign_field(t.credential, read_str_field, f);
      default: return assign_field(t.ttl, read_u64_field, f);
    }
  });
  if (!r) return std::unexpected(r.error());
  return t;
}

std::expected<std::optional<TurnInfo>, std::string> TurnInfo::deserialize_optional(const BufferedValue& v) {
  // Tested before deserialize, which accepts only an object or an array and would report null as a
  // type error.
  if (v.is_null()) return std::nullopt;
  auto t = deserialize(v);
  if (!t) return std::unexpected(t.error());
  return std::optional<TurnInfo>(std::move(*t));
}

}  // namespace tqv_core::records
