#!/bin/sh
# Runs a test program on a private session bus with gnome-keyring-daemon's
# Secret Service unlocked (a fixed test password), in a fresh home folder.
set -eu
command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null || {
  echo "no dbus-run-session or gnome-keyring-daemon"; exit 77; }
home=$(mktemp -d /tmp/tqv-keyring-XXXXXX)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_RUNTIME_DIR="$home/run" TQV_KEYRING_TEST=1
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c '
  printf "tqv-test" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  daemon=$!
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    i=$((i + 1))
    if [ $i -gt 100 ]; then echo "the Secret Service did not appear"; kill $daemon; exit 1; fi
    sleep 0.1
  done
  status=0
  timeout 60 "$@" || status=$?
  kill $daemon 2>/dev/null || true
  wait $daemon 2>/dev/null || true
  exit $status' keyring "$@"
