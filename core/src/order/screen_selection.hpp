// The screen list of a session's auth_ok message.
#pragma once

#include <vector>

#include "platform/screen_info.hpp"
#include "records/host_msg.hpp"

namespace tqv_core::order {

// The platform's displays moved unchanged into the message's records, in
// display-list order.
std::vector<records::ScreenInfo> collect_screen_infos(std::vector<platform::ScreenInfo> displays);

}  // namespace tqv_core::order
