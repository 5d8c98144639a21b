// This computer's clipboard through Qt (the X selection "CLIPBOARD"): text;
// images as PNG ("image/png", decoded with the PNG limits before any pixel
// buffer is made); file lists written as "text/uri-list" plus the
// "x-special/gnome-copied-files" form of file managers, read from
// "text/uri-list" (local files only).
//
// QClipboard lives on the GUI thread: a call from another thread is posted
// there and waited for at most the time limit, then answers an error, so a
// busy GUI thread never holds a worker for ever. For images the GUI thread
// only hands PNG bytes to and from the selection; encoding and decoding
// happen on the calling thread, and an image asked for again before the
// selection changed hands is answered from what was decoded or written
// last, without the GUI thread.
#pragma once

#include <chrono>
#include <memory>

#include "platform/clipboard_provider.hpp"

namespace farlin_remote_lib::qt {

std::shared_ptr<tqv_core::platform::ClipboardProvider> make_qt_clipboard(
    std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

}  // namespace farlin_remote_lib::qt
