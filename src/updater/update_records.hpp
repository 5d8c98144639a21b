// The updater's records the pages see: the stored update status (event
// "update-status", command update_status) and the state of a running job
// (event "update-state"), each written here as compact JSON with its tag
// first and its fields in declaration order; and the About view's two
// answers (commands about_info and release_notes), written with the
// commands' other records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace farlin_remote_lib::updater {

struct UpdateStatus {
  struct Unknown {
    bool operator==(const Unknown&) const = default;
  };
  struct Checking {
    bool operator==(const Checking&) const = default;
  };
  struct UpToDate {
    std::uint64_t at = 0;  // Unix seconds of the check
    bool operator==(const UpToDate&) const = default;
  };
  struct Updating {
    std::string version;
    bool operator==(const Updating&) const = default;
  };
  struct CheckFailed {
    bool operator==(const CheckFailed&) const = default;
  };
  std::variant<Unknown, Checking, UpToDate, Updating, CheckFailed> value;

  static UpdateStatus unknown() { return {Unknown{}}; }
  static UpdateStatus checking() { return {Checking{}}; }
  static UpdateStatus up_to_date(std::uint64_t at) { return {UpToDate{at}}; }
  static UpdateStatus updating(std::string version) { return {Updating{std::move(version)}}; }
  static UpdateStatus check_failed() { return {CheckFailed{}}; }

  // {"state":"up_to_date","at":5}
  std::string serialize() const;
  bool operator==(const UpdateStatus&) const = default;
};

struct UpdateState {
  struct Countdown {
    std::string version;
    std::uint64_t s = 0;
    bool operator==(const Countdown&) const = default;
  };
  struct Downloading {
    std::string version;
    double progress = 0;  // not finite: written as null
    bool operator==(const Downloading&) const = default;
  };
  struct Installing {
    std::string version;
    bool operator==(const Installing&) const = default;
  };
  struct Failed {
    std::string version;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Countdown, Downloading, Installing, Failed> value;

  static UpdateState countdown(std::string version, std::uint64_t s) { return {Countdown{std::move(version), s}}; }
  static UpdateState downloading(std::string version, double progress) {
    return {Downloading{std::move(version), progress}};
  }
  static UpdateState installing(std::string version) { return {Installing{std::move(version)}}; }
  static UpdateState failed(std::string version) { return {Failed{std::move(version)}}; }

  // {"phase":"downloading","version":"0.1.13","progress":0.5}
  std::string serialize() const;
  bool operator==(const UpdateState&) const = default;
};

// What the About view shows of the running program.
struct AboutInfo {
  std::string version;
  std::string built;
  std::string target;
  std::string os;  // empty when the probe failed
  std::optional<std::string> signed_by;
};

// The version and notes of the newest published release.
struct ReleaseNotes {
  std::string version;
  std::string notes;
  bool operator==(const ReleaseNotes&) const = default;
};

inline constexpr const char* kStatusEvent = "update-status";
inline constexpr const char* kStateEvent = "update-state";

}  // namespace farlin_remote_lib::updater
