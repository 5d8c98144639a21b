#!/bin/sh
# Runs one test program with folders of its own: a fresh HOME with its XDG
# folders, a private runtime folder and a session bus address that leads
# nowhere (a test that wants a bus starts its own). Whatever the test, or a
# library under it (GStreamer's registry, Qt's caches, D-Bus, a keyring),
# writes below "home" lands here and goes with it; the user's own home,
# desktop session and keyring are never reached, also when ctest runs inside
# a desktop session.
# Usage: own_home.sh [--gst-registry FILE] PROGRAM ARGS...
# GStreamer keeps its plugin registry below the cache folder: a fresh one per
# test would load every plugin again at each start (seconds each, far more on
# a loaded machine), so the tests of one build share the file named here.
set -u
if [ "${1-}" = --gst-registry ]; then
  [ -n "${GST_REGISTRY_1_0-}${GST_REGISTRY-}" ] || export GST_REGISTRY_1_0="$2"
  shift 2
fi
own=$(mktemp -d "${TMPDIR:-/tmp}/tqv-test-home-XXXXXX") || exit 1
trap 'rm -rf "$own"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
mkdir -m 700 "$own/run" || exit 1
export HOME="$own" XDG_CONFIG_HOME="$own/.config" XDG_DATA_HOME="$own/.local/share" \
  XDG_CACHE_HOME="$own/.cache" XDG_STATE_HOME="$own/.local/state" XDG_RUNTIME_DIR="$own/run" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$own/run/no-bus"
# The desktop's keyring and agent sockets are the desktop's.
unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK GPG_AGENT_INFO DBUS_STARTER_ADDRESS DBUS_STARTER_BUS_TYPE
"$@"
