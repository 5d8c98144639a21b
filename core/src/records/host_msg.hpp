// The messages the host sends to a viewer on the "control" channel, tagged
// by "t". The host only writes them; the viewer page reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "records/file_entry.hpp"
#include "records/json_write.hpp"
#include "records/perm.hpp"

namespace tqv_core::records {

// One display of the host as the viewer sees it.
struct ScreenInfo {
  std::uint32_t id = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::string name;

  friend bool operator==(const ScreenInfo&, const ScreenInfo&) = default;
};

struct HostMsg {
  struct Waiting {
    std::optional<std::string> reason;  // "own_devices_off", "trust_blocked" or none
  };
  struct AuthOk {
    records::Perm perm;
    std::vector<ScreenInfo> screens;
    std::uint32_t active = 0;
    std::optional<std::string> pake_confirm;  // only after a password exchange
  };
  struct AuthDenied {
    std::string reason;
  };
  struct Perm {
    records::Perm perm;
  };
  struct Clip {
    std::string text;
  };
  struct Chat {
    std::string text;
  };
  struct DiagReport {
    JsonValue data;
  };
  struct Caps {
    std::uint32_t v = 1;
    std::vector<std::string> features;
  };
  struct Resize {
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::uint32_t original_w = 0;
    std::uint32_t original_h = 0;
    bool changed = false;
  };
  struct Displays {
    std::vector<ScreenInfo> screens;
    std::optional<std::uint32_t> active;  // none while all displays are streamed together
    bool all = false;
    bool all_supported = false;
  };
  struct FilesOffer {
    std::uint32_t id = 0;
    std::vector<FileEntry> files;
    std::uint64_t total = 0;
    bool needs_approval = false;  // written only when true
  };
  struct FilesGet {
    std::uint32_t id = 0;
  };
  struct FilesCancel {
    std::uint32_t id = 0;
    std::string reason;
  };
  struct FilesDone {
    std::uint32_t id = 0;
  };
  struct Recording {
    bool on = false;
    bool accepted = false;
    std::optional<std::string> reason;
  };
  struct Updating {};
  struct Error {
    std::string code;
    std::string msg;
  };
  struct Wallpaper {
    bool hidden = false;
    bool auto_ = false;  // written as "auto"
  };
  struct Xfer {
    std::uint32_t id = 0;
    std::string dir;  // "to_host" or "from_host"
    std::vector<std::pair<std::string, std::uint64_t>> files;  // name and size; only in "start"
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::string state;
  };
  struct HostState {
    std::string state;  // "normal", "locked", "uac" or "display_off"
    bool cad = false;
  };
  struct InputBlocked {
    std::string reason;
  };
  struct SessionLimit {
    std::uint64_t left_secs = 0;
  };
  // Ready-made objects that carry their own "t", written as they are.
  struct Json {
    JsonValue value;
  };
  struct Stats {
    JsonValue value;
  };

  using Body = std::variant<Waiting, AuthOk, AuthDenied, Perm, Clip, Chat, DiagReport, Caps, Resize, Displays,
                            FilesOffer, FilesGet, FilesCancel, FilesDone, Recording, Updating, Error, Wallpaper, Xfer,
                            HostState, InputBlocked, SessionLimit, Json, Stats>;
  Body body;

  // The message's compact JSON text.
  std::string serialize() const;
  void serialize(std::string& out) const;
};

// The features a host announces in caps, in their fixed order; "resize" last
// when the streamed display has at least one display mode.
std::vector<std::string> caps_features(bool with_resize);

// "screens":[{"id":..,"w":..,"h":..,"name":..},...]
void write_screens_field(ObjectWriter& w, const std::vector<ScreenInfo>& screens);
// "active":<number> or "active":null
void write_active_field(ObjectWriter& w, std::optional<std::uint32_t> active);

}  // namespace tqv_core::records
