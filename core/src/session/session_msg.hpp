// A session's inbox: everything the host service and the session's own
// sub-tasks ask a running session task to do. One receiver (the task), many
// senders; posting never waits and is dropped once the task has ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/file_entry.hpp"
#include "records/perm.hpp"
#include "records/viewer_msg.hpp"

namespace tqv_core::session {

// The viewer's quality request as the session receives it.
struct Request {
  records::QualityMode mode = records::QualityMode::Auto;
  std::optional<std::uint32_t> max_fps;
  std::optional<std::uint32_t> max_bitrate;  // bit/s
  std::optional<double> scale;
};

// "Request { mode: Balanced, max_fps: Some(30), max_bitrate: None, scale: None }"
std::string request_debug(const Request& request);

struct SessionMsg {
  struct Signal {
    nlohmann::json data;  // signalling data from the viewer, unchanged
  };
  struct Waiting {
    std::optional<std::string> reason;  // "own_devices_off", "trust_blocked" or none
  };
  struct Authorized {
    records::Perm perm;
  };
  struct Pake {
    nlohmann::json message;  // the key-exchange challenge, with its own "t"
  };
  struct InputBlocked {
    std::string reason;
  };
  struct Event {
    std::string kind;  // a note for the summary, such as "reconnect"
    nlohmann::json data;
  };
  struct LimitWarning {
    std::uint64_t left_secs = 0;
  };
  struct PakeConfirm {
    std::optional<std::string> confirm;
  };
  struct Denied {
    std::string reason;
  };
  struct SetPerm {
    records::Perm perm;
  };
  struct Chat {
    std::string text;
  };
  struct SelectDisplay {
    std::uint32_t id = 0;  // 0xFFFFFFFF: all displays
  };
  struct Displays {};
  struct Diag {};
  struct Quality {
    Request request;
  };
  struct Updating {};
  struct Resize {
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    bool restore = false;
  };
  struct Recording {
    bool on = false;
  };
  struct Wallpaper {
    std::optional<bool> hide;
  };
  struct FilesOffer {
    std::uint32_t id = 0;
    std::vector<records::FileEntry> files;
  };
  struct FilesGet {
    std::uint32_t id = 0;
    bool ack = false;  // the viewer acknowledges the file blobs
  };
  struct FilesCancel {
    std::uint32_t id = 0;
  };
  struct CancelTransfer {
    std::uint32_t id = 0;
  };
  struct AnswerFileRequest {
    std::uint32_t id = 0;
    bool allow = false;
  };
  struct RefuseFiles {
    std::uint32_t id = 0;
    std::string reason;
  };
  struct OwnDeviceFiles {
    bool allowed = false;
  };
  struct DisableInputGuard {};
  // The host ends the session; with the whole host (the program quits and
  // waits for its sessions' end) when host_stopping.
  struct Close {
    bool host_stopping = false;
  };

  using Body = std::variant<Signal, Waiting, Authorized, Pake, InputBlocked, Event, LimitWarning, PakeConfirm, Denied,
                            SetPerm, Chat, SelectDisplay, Displays, Diag, Quality, Updating, Resize, Recording,
                            Wallpaper, FilesOffer, FilesGet, FilesCancel, CancelTransfer, AnswerFileRequest,
                            RefuseFiles, OwnDeviceFiles, DisableInputGuard, Close>;
  Body body;
};

}  // namespace tqv_core::session
