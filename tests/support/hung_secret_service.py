#!/usr/bin/python3
# A Secret Service that takes every call and never answers: it owns
# org.freedesktop.secrets on the session bus of its environment, prints
# "ready" once it does, and keeps each call it got unanswered until it ends
# (SIGTERM). With a file named, it writes one line per call there
# (interface.member).
import signal
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
log = open(sys.argv[1], "a", buffering=1) if len(sys.argv) > 1 else None
held = []


def swallow(_bus, message):
    if message.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
    if message.get_interface() == "org.freedesktop.DBus.Peer":
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
    held.append(message)  # kept, never answered
    if log:
        log.write(f"{message.get_interface()}.{message.get_member()}\n")
    return dbus.lowlevel.HANDLER_RESULT_HANDLED


bus.add_message_filter(swallow)
if bus.request_name("org.freedesktop.secrets", dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
    print("org.freedesktop.secrets is taken", file=sys.stderr)
    sys.exit(1)
loop = GLib.MainLoop()
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
print("ready", flush=True)
loop.run()
