// The operating-system permissions the platform reports as missing.
#include <gtest/gtest.h>

#include "host_rig.hpp"
#include "stub_platform.hpp"

namespace tqv_test {
namespace {

using HE = host::HostEvent;

// Feeds a CaptureError to the host while a stub platform lists different missing permissions. A
// PermissionMissing event follows only if that list contains screen_recording; an empty list or
// accessibility alone gives none.
TEST(Permissions, CaptureErrorReportsAMissingScreenRecordingPermission) {
  for (auto [missing, reported] :
       {std::pair{std::vector<std::string>{}, false}, std::pair{std::vector<std::string>{"accessibility"}, false},
        std::pair{std::vector<std::string>{"accessibility", "screen_recording"}, true}}) {
    // A fresh rig for each case keeps events from one out of the next count.
    HostRig rig;
    rig.s.platform = std::make_shared<PermissionsPlatform>(missing);
    host::handle_session_event(rig.s, host::SessionEvent{host::SessionEvent::CaptureError{"s1", "no display"}});
    auto events = only<HE::PermissionMissing>(rig.take_events());
    ASSERT_EQ(events.size(), reported ? 1u : 0u);
    if (reported) {
      EXPECT_EQ(events[0].kind, "screen_recording");
    }
  }
}

}  // namespace
}  // namespace tqv_test
