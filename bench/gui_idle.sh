#!/usr/bin/env bash
# The desktop window left alone: processor time it takes over a quiet period
# (it draws only on input and on its 3-second repaint) and its resident
# memory, on a virtual X display, watching a driver that runs the simulated
# module.
#
#   bench/gui_idle.sh [path/to/e-tarvo]      (make bench builds build/bench)
#   IDLE_SECONDS=30 by default.
set -euo pipefail

bin=${1:-build/bench/app/e-tarvo}
idle=${IDLE_SECONDS:-30}
for tool in Xvfb xdotool curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "no executable at $bin (run make bench)" >&2; exit 1; }
bin=$(realpath "$bin")

work=$(mktemp -d)
xvfb_pid=""
driver_pid=""
window_pid=""
cleanup() {
  [ -n "$window_pid" ] && kill "$window_pid" 2>/dev/null || true
  [ -n "$driver_pid" ] && kill "$driver_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# A display number nobody uses.
display=""
for n in $(seq 300 399); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    DISPLAY=":$n" xdotool getdisplaygeometry >/dev/null 2>&1 && { display=":$n"; break; }
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$display" ] && break
  kill "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
done
[ -n "$display" ] || { echo "could not start Xvfb" >&2; exit 1; }

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" NO_COLOR=1
mkdir -p "$XDG_CONFIG_HOME/qpa-driver"
driver_port=$(free_port)
cd "$work"
QPA_MOCK=1 DRIVER_PORT=$driver_port DRIVER_WSS_URL="wss://127.0.0.1:9/api/qpa-ws" \
  "$bin" --driver-only >"$work/driver.log" 2>&1 &
driver_pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$driver_port/health" >/dev/null && break; sleep 0.1; done
cat >"$XDG_CONFIG_HOME/qpa-driver/config.json" <<JSON
{
  "device_port": "",
  "device_vid": "03EB",
  "device_pid": "6119",
  "device_baud": 115200,
  "driver_host": "127.0.0.1",
  "driver_port": $driver_port,
  "api_key": ""
}
JSON

# Standard output is a file, so the window opens in this process.
DISPLAY=$display "$bin" >"$work/window.log" 2>&1 &
window_pid=$!
for _ in $(seq 300); do
  DISPLAY=$display xdotool search --onlyvisible --name '^E-Tarvo Driver$' >/dev/null 2>&1 && break
  sleep 0.1
done
DISPLAY=$display xdotool search --onlyvisible --name '^E-Tarvo Driver$' >/dev/null ||
  { echo "the window did not open" >&2; cat "$work/window.log" >&2; exit 1; }
# Let it settle: first snapshot in, pointer away.
sleep 5

ticks() { awk '{print $14 + $15}' "/proc/$window_pid/stat"; }
hz=$(getconf CLK_TCK)
start_ticks=$(ticks)
start_ns=$(date +%s%N)
sleep "$idle"
end_ticks=$(ticks)
end_ns=$(date +%s%N)
rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$window_pid/status")
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$window_pid/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$window_pid/status")
# Anonymous memory (heap, the font atlas, the renderer's buffers) apart from
# mapped files (the program with its built-in fonts, the libraries).
anon=$(awk '/^RssAnon:/ {print $2}' "/proc/$window_pid/status")
file=$(awk '/^RssFile:/ {print $2}' "/proc/$window_pid/status")

awk -v t=$((end_ticks - start_ticks)) -v hz="$hz" -v ns=$((end_ns - start_ns)) 'BEGIN {
  cpu = t / hz; wall = ns / 1e9
  printf "idle window over %.1f s: %.2f s of processor time (%.2f %% of one core)\n", wall, cpu, 100 * cpu / wall
}'
echo "resident memory: ${rss} KiB now (${anon} KiB anonymous, ${file} KiB of files), ${hwm} KiB at its peak; threads: ${threads}"
