#!/bin/sh
# Runs a test program inside its own network namespace (loopback up) and its own D-Bus session, so that whole-program
# tests never reach a real network and never share a bus.
exec unshare -n sh -c 'ip link set lo up && exec dbus-run-session -- "$@"' in_netns "$@"
