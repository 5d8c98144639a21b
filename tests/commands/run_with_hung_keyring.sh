#!/bin/sh
# Runs a test program on a private session bus whose Secret Service takes
# every call and never answers (hung_secret_service.py).
set -eu
command -v dbus-run-session >/dev/null && [ -x /usr/bin/python3 ] || { echo "no dbus-run-session or python3"; exit 77; }
/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null || { echo "no python3-dbus or python3-gi"; exit 77; }
here=$(dirname "$0")
ready=$(mktemp "${TMPDIR:-/tmp}/tqv-hung-XXXXXX")
trap 'rm -f "$ready"' EXIT
export TQV_HUNG_KEYRING_TEST=1 TQV_HUNG_SERVICE="$here/../support/hung_secret_service.py" TQV_HUNG_READY="$ready"
dbus-run-session -- sh -c '
  /usr/bin/python3 "$TQV_HUNG_SERVICE" > "$TQV_HUNG_READY" &
  service=$!
  i=0
  until grep -q ready "$TQV_HUNG_READY"; do
    i=$((i + 1))
    if [ $i -gt 200 ] || ! kill -0 $service 2>/dev/null; then echo "the hung Secret Service did not start"; exit 1; fi
    sleep 0.1
  done
  status=0
  timeout 120 "$@" || status=$?
  kill $service 2>/dev/null || true
  wait $service 2>/dev/null || true
  exit $status' hung "$@"
