#!/usr/bin/env bash
# A private sound card for tests on machines without one: a PulseAudio server
# of our own, owned by DIR, that ALSA's default device (and so PortAudio, and
# so the program) reaches through ALSA_CONFIG_PATH. Nothing under /etc changes.
#
#   virtual_sound.sh start DIR   start the server; prints the client environment
#   virtual_sound.sh stop DIR    stop it (by the PID recorded in DIR)
#   virtual_sound.sh env DIR     print the client environment again
#
# Use the environment with `export $(virtual_sound.sh env DIR)` (no value has
# blanks). Inside the server, two null sinks at 48 kHz mono:
#   "speaker"  the default sink: what the program plays; record it from
#              "speaker.monitor"
#   "mic"      where a test plays what the program should hear; its monitor
#              "mic.monitor" is the default source
#   paplay --device=mic --raw --format=s16le --rate=48000 --channels=1 in.raw
#   parecord --device=speaker.monitor --raw --format=s16le --rate=48000 --channels=1 out.raw
#
# Why it looks the way it does:
# - As root, PulseAudio runs as a per-user server only with runtime, state and
#   home folders of its own (here all under DIR).
# - Shared memory between unrelated process trees fails: --disable-shm.
# - An idle null sink runs seconds ahead of the clock and its monitor then
#   gives garbled sound: a silent source looped into both sinks keeps them in
#   real time, and start returns once they are.
# - ALSA reads only our configuration, which defines nothing but the default
#   device and, as the system's does (libasound2-plugins), the "pulse" device
#   with a DEVICE argument, through which a stream goes to a named sink or
#   source. With the system's, PortAudio opens every plugin device it lists to
#   probe it (the a52 one loads FFmpeg): slow, noisy, and the plugins are
#   unloaded with allocations LeakSanitizer then reports as leaks.
# - The server is detached (setsid, no inherited output) so that a caller
#   waiting for the start command's output, such as CTest, is not held up.
# Packages: pulseaudio pulseaudio-utils libasound2-plugins.
set -u

usage() { echo "usage: $0 start|stop|env DIR" >&2; exit 2; }
cmd=${1:-}
dir=${2:-}
[[ -n "$cmd" && -n "$dir" ]] || usage
mkdir -p "$dir" && dir=$(cd "$dir" && pwd) || exit 1

client_env() {
  echo "PULSE_SERVER=unix:$dir/run/native" \
       "PULSE_CLIENTCONFIG=$dir/client.conf" \
       "PULSE_RUNTIME_PATH=$dir/client" \
       "PULSE_COOKIE=$dir/client/cookie" \
       "ALSA_CONFIG_PATH=$dir/asound.conf"
}

running() { [[ -f "$dir/pulse.pid" ]] && kill -0 "$(cat "$dir/pulse.pid")" 2>/dev/null; }

stop_server() {
  [[ -f "$dir/pulse.pid" ]] || return 0
  local pid
  pid=$(cat "$dir/pulse.pid")
  rm -f "$dir/pulse.pid"
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 30); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null
  return 0
}

start_server() {
  # A Unix socket path holds at most 107 bytes.
  if ((${#dir} > 90)); then
    echo "virtual_sound: folder path too long for a socket: $dir" >&2
    exit 1
  fi
  command -v pulseaudio >/dev/null || { echo "virtual_sound: pulseaudio is not installed" >&2; exit 1; }
  # A server left over from an interrupted run is replaced.
  stop_server
  rm -rf "$dir/run" "$dir/state" "$dir/home" "$dir/client"
  mkdir -p "$dir/run" "$dir/state" "$dir/home" "$dir/client"
  chmod 700 "$dir/run" "$dir/client"

  cat >"$dir/server.pa" <<PA
load-module module-native-protocol-unix socket=$dir/run/native auth-anonymous=1
load-module module-null-sink sink_name=speaker rate=48000 channels=1 sink_properties=device.description=speaker
load-module module-null-sink sink_name=mic rate=48000 channels=1 sink_properties=device.description=mic
load-module module-null-source source_name=silence rate=48000 channels=1
load-module module-loopback source=silence sink=speaker latency_msec=20 source_dont_move=1 sink_dont_move=1
load-module module-loopback source=silence sink=mic latency_msec=20 source_dont_move=1 sink_dont_move=1
set-default-sink speaker
set-default-source mic.monitor
PA
  echo "autospawn = no" >"$dir/client.conf"
  cat >"$dir/asound.conf" <<ALSA
pcm.!default { type pulse server "unix:$dir/run/native" }
ctl.!default { type pulse server "unix:$dir/run/native" }
pcm.pulse {
  @args [ DEVICE ]
  @args.DEVICE { type string default "" }
  type pulse
  server "unix:$dir/run/native"
  device \$DEVICE
}
ALSA

  env -i PATH=/usr/bin:/bin HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" PULSE_RUNTIME_PATH="$dir/run" \
    PULSE_STATE_PATH="$dir/state" PULSE_CLIENTCONFIG="$dir/client.conf" \
    setsid pulseaudio --system=false --daemonize=no --use-pid-file=no --exit-idle-time=-1 --disallow-exit \
      --disable-shm=yes -n -F "$dir/server.pa" --log-target=stderr --log-level=notice \
      </dev/null >"$dir/pulse.log" 2>&1 &
  echo $! >"$dir/pulse.pid"

  local up=""
  for _ in $(seq 1 100); do
    if env $(client_env) timeout 2 pactl info 2>/dev/null | grep -q '^Default Source: mic.monitor$'; then
      up=1
      break
    fi
    running || break
    sleep 0.1
  done
  if [[ -z "$up" ]]; then
    echo "virtual_sound: the server did not start; see $dir/pulse.log" >&2
    stop_server
    exit 1
  fi
  local lat
  for _ in $(seq 1 100); do
    lat=$(env $(client_env) timeout 2 pactl list sinks 2>/dev/null |
          sed -n 's/^[[:space:]]*Latency: \([0-9]*\) usec.*/\1/p' | sort -n | tail -n1)
    [[ -n "$lat" && "$lat" -lt 50000 ]] && break
    sleep 0.1
  done
  client_env
}

case $cmd in
  start) start_server ;;
  stop) stop_server ;;
  env) client_env ;;
  *) usage ;;
esac
