/*
 * Keeps one process-wide atomic flag, so any thread may raise or poll it without a lock.
 */
#include "updater/quit.hpp"

#include <atomic>

namespace farlin_remote_lib::updater {

namespace {
std::atomic<bool> g_quitting{false};
}  // namespace

void begin_quit() { g_quitting.store(true); }
bool quitting() { return g_quitting.load(); }
void end_quit_for_tests() { g_quitting.store(false); }

}  // namespace farlin_remote_lib::updater
