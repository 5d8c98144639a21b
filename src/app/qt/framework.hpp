// The framework operations a page may call ("plugin:<module>|<command>"):
// its own window's title, size, full screen, focus and close, the events it
// listens to, desktop notifications and the HTTP pass-through. Which window
// may call what is decided by capability::check_framework_call.
#pragma once

#include <QString>

class QWebEnginePage;

namespace farlin_remote_lib::qt {

class Bridge;
class WindowShell;

// Answers through `bridge` exactly once (at once, or from the blocking pool
// for HTTP); also when the window has gone by then.
void framework_call(Bridge& bridge, WindowShell& shell, QWebEnginePage* page, const QString& call_id,
                    const QString& key, const QString& args_json);

}  // namespace farlin_remote_lib::qt
