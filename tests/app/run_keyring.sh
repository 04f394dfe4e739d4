#!/bin/sh
# Runs a test program against a real Secret Service: a private session bus with an unlocked
# gnome-keyring whose keyrings live in a temporary home.  run_keyring.sh <program> [args...]
set -eu
base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT
mkdir -p "$base/home" "$base/data" "$base/config" "$base/run"
chmod 700 "$base/run"
export HOME="$base/home" XDG_DATA_HOME="$base/data" XDG_CONFIG_HOME="$base/config" XDG_RUNTIME_DIR="$base/run"
unset DISPLAY
exec dbus-run-session -- sh -c '
  printf "contraseña-del-llavero" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' sh "$@"
