// The program is quitting: the update work on the blocking pool ends at once
// instead of holding the process up. A transfer under way stops within a
// fraction of a second and none starts; an installation not yet at its
// rename gives up, one past it finishes. Set once, for the whole process.
#pragma once

namespace farlin_remote_lib::updater {

void begin_quit();
bool quitting();
// Tests only.
void end_quit_for_tests();

}  // namespace farlin_remote_lib::updater
