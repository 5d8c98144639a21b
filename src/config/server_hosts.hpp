// The two servers this build talks to: the build settings of the
// application context (TQV_SERVER_HOST and TQV_SERVER2_HOST).
#pragma once

#include "app/build_settings.hpp"

namespace farlin_remote_lib::config {

using app_context::kServerHost;
using app_context::kServer2Host;

}  // namespace farlin_remote_lib::config
