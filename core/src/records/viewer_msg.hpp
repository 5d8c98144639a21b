// The messages a viewer sends to the host on the "control" channel, tagged
// by "t". The host only reads them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/file_entry.hpp"

namespace tqv_core::records {

enum class QualityMode { Auto, Best, Balanced, Speed };

// "auto", "best", "balanced", "speed".
std::string_view quality_mode_name(QualityMode m);

struct ViewerMsg {
  struct Hello {
    std::optional<std::string> password;  // never used; the host discards it
    bool pake = false;
    std::string name;
  };
  struct Pake {
    std::string msg;
    std::string confirm;
  };
  struct Mm {
    double x = 0;
    double y = 0;
  };
  struct Mb {
    std::uint8_t b = 0;
    bool d = false;
  };
  struct Wh {
    double dx = 0;
    double dy = 0;
  };
  struct Kd {
    std::string code;
    std::vector<std::string> mods;
  };
  struct Ku {
    std::string code;
    std::vector<std::string> mods;
  };
  struct Clip {
    std::string text;
  };
  struct Chat {
    std::string text;
  };
  struct Screen {
    std::uint32_t id = 0;
  };
  struct Cad {};
  struct Diag {};
  struct FilesOffer {
    std::uint32_t id = 0;
    std::vector<FileEntry> files;
  };
  struct FilesGet {
    std::uint32_t id = 0;
    // The viewer acknowledges the file blobs with "blob_ack" on "clip-bin"
    // (it does so only for a host whose caps list "blob_ack").
    bool ack = false;
  };
  struct FilesCancel {
    std::uint32_t id = 0;
    std::optional<std::string> reason;
  };
  struct Recording {
    bool on = false;
  };
  struct ResizeRequest {
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    bool restore = false;
  };
  struct Displays {};
  struct SelectDisplay {
    std::optional<std::uint32_t> id;
    bool all = false;
  };
  struct Wallpaper {
    std::optional<bool> hide;  // none: the host decides
  };
  struct Quality {
    std::optional<QualityMode> mode;  // none means auto
    std::optional<std::uint32_t> max_fps;
    std::optional<std::uint32_t> max_bitrate;
    std::optional<double> scale;
  };

  using Body = std::variant<Hello, Pake, Mm, Mb, Wh, Kd, Ku, Clip, Chat, Screen, Cad, Diag, FilesOffer, FilesGet,
                            FilesCancel, Recording, ResizeRequest, Displays, SelectDisplay, Wallpaper, Quality>;
  Body body;

  // One text message of "control". The error is the reader's short text.
  static std::expected<ViewerMsg, std::string> from_str(std::string_view text);
  // The tag text of the message ("hello", "mm", ...).
  std::string_view tag() const;
};

}  // namespace tqv_core::records
