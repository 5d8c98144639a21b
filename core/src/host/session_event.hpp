// What a session task reports to the host service, on one unbounded channel
// shared by every session. Each report names its session first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tqv_core::host {

// One transfer report of the clipboard and file exchange; the host passes it
// on to the application unchanged.
struct TransferEvent {
  std::string session;
  std::uint32_t id = 0;
  std::string dir;   // "to_host" or "from_host"
  std::string kind;  // "files"
  std::vector<std::pair<std::string, std::uint64_t>> files;  // (relative path, size)
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string state;  // "progress" while data flows; "request", "denied", ...

  bool operator==(const TransferEvent&) const = default;
};

struct SessionEvent {
  struct Hello {
    std::string session;
    std::string fp_offer;   // normalised fingerprints of the viewer's offer
    std::string fp_answer;  // and of the host's answer
    // The viewer's key as the session confirmed it against the offer's
    // connection binding; none when nothing was confirmed.
    std::optional<std::string> viewer_key;
    bool pake = false;
  };
  struct PakeAnswer {
    std::string session;
    std::string msg;
    std::string confirm;
  };
  struct Recording {
    std::string session;
    std::string from_id;
    bool on = false;
  };
  using Transfer = TransferEvent;
  struct Chat {
    std::string session;
    std::string text;
  };
  struct Wallpaper {
    std::string session;
    bool hidden = false;
  };
  struct Summary {
    std::string session;
    nlohmann::json summary;
  };
  struct InputGuardSuspicious {
    std::string session;
  };
  struct Failed {
    std::string session;
    std::string reason;
  };
  struct CaptureError {
    std::string session;
    std::string error;
  };

  using Body = std::variant<Hello, PakeAnswer, Recording, Transfer, Chat, Wallpaper, Summary, InputGuardSuspicious,
                            Failed, CaptureError>;
  Body body;
};

}  // namespace tqv_core::host
