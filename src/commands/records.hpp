// The application's records as the commands answer and read them. Written
// compact with the records' object writer: keys in field order, an absent
// value as null, the tag first. Read on the strict reader from an object
// (by key: unknown keys skipped, duplicates refused) or an array (by
// position). UiEvent, SessionInfo's parts Perm and InviteSummary, ConfigView
// and SignalStatus have their writers with the event bridge (app/ui_event).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/buffered_value.hpp"
#include "state/app_state.hpp"
#include "trust/host_verify.hpp"
#include "updater/update_records.hpp"

namespace farlin_remote_lib::commands {

template <typename T>
using Read = std::expected<T, std::string>;

// A change of some settings; none leaves a setting as it is.
struct ConfigPatch {
  std::optional<std::string> name;
  std::optional<std::string> signal_url;
  std::optional<bool> force_relay;
  std::optional<bool> allow_own_devices;
  std::optional<bool> allow_own_device_files;
  bool operator==(const ConfigPatch&) const = default;
};

// One item of a file offer between the pages and the native side.
struct OfferItem {
  std::uint64_t i = 0;
  std::string path;  // relative, "/" between parts
  std::uint64_t size = 0;
  bool dir = false;
  bool operator==(const OfferItem&) const = default;
};

struct OsPermissions {
  bool screen_recording = true;
  bool accessibility = true;
};

struct ActiveSessions {
  std::uint64_t host = 0;     // started host sessions
  std::uint64_t viewers = 0;  // open viewer windows
};

struct ViewerIdentity {
  std::optional<std::string> id;
  std::string key;
  std::string name;
  std::string signal_url;
  bool force_relay = false;
  std::optional<std::string> stun_url;  // none: no STUN server
};

// The updater's own records, answered as they come.
using updater::AboutInfo;
using updater::ReleaseNotes;

struct DemoOffer {
  bool offer = false;
  bool autoget = false;
};

std::string session_info_json(const SessionInfo& info);
std::string os_permissions_json(const OsPermissions& p);
std::string active_sessions_json(const ActiveSessions& a);
std::string viewer_identity_json(const ViewerIdentity& v);
std::string about_info_json(const AboutInfo& a);
std::string release_notes_json(const ReleaseNotes& r);
std::string demo_offer_json(const DemoOffer& d);
// "key_changed" writes an empty key as null (no key presented).
std::string host_verify_json(const trust::HostVerifyResult& r);
// The signed binding {"v","fp","sig"} in that order.
std::string dtls_sig_json(const nlohmann::json& sig);
// The viewer's key-exchange answer {"t","msg","confirm"} in that order.
std::string pake_answer_json(const nlohmann::json& answer);
std::string offer_item_json(const OfferItem& item);
std::string offer_items_json(std::span<const OfferItem> items);

// input and clipboard required; diag defaults to true, the other five to
// false; an array holds 2 to 8 booleans in field order.
Read<Perm> read_perm(const tqv_core::records::BufferedValue& v);
// Every field a value or null; an array holds exactly 5.
Read<ConfigPatch> read_config_patch(const tqv_core::records::BufferedValue& v);
// i and path required; size 0 and dir false by default; 2 to 4 elements.
Read<OfferItem> read_offer_item(const tqv_core::records::BufferedValue& v);
// A JSON array whose every element is an OfferItem (object or array).
Read<std::vector<OfferItem>> read_offer_items(const tqv_core::records::BufferedValue& v);

}  // namespace farlin_remote_lib::commands
