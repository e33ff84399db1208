#!/usr/bin/env bash
# Load on "/health": the driver (simulated module) and, side by side in the
# same run, nginx serving the same body as a static file on loopback.
# Prints requests per second and p99 latency of both, their ratio, and the
# driver's resident memory idle and at its peak under load.
#
#   bench/http_health.sh [path/to/e-tarvo]      (make bench builds build/bench)
set -euo pipefail

bin=${1:-build/bench/app/e-tarvo}
duration=${DURATION:-10s}
threads=${THREADS:-2}
connections=${CONNECTIONS:-50}
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup installs it)" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "no executable at $bin (run make bench)" >&2; exit 1; }
bin=$(realpath "$bin")

work=$(mktemp -d)
driver_pid=""
nginx_pid=""
sampler=""
cleanup() {
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null || true
  [ -n "$driver_pid" ] && kill "$driver_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
driver_port=$(free_port)
nginx_port=$(free_port)

# The cloud endpoint points at a closed local port: the client retries quietly.
cd "$work"
QPA_MOCK=1 NO_COLOR=1 DRIVER_PORT=$driver_port DRIVER_WSS_URL="wss://127.0.0.1:9/api/qpa-ws" \
  "$bin" --driver-only >"$work/driver.log" 2>&1 &
driver_pid=$!
await_200 driver "http://127.0.0.1:$driver_port/health" "$driver_pid" "$work/health.json" ||
  { echo "--- driver log (last lines)" >&2; tail -n 20 "$work/driver.log" >&2; exit 1; }
sleep 1
rss_idle=$(ps -o rss= -p "$driver_pid" | tr -d ' ')

# nginx's workers run as the user who runs this script, so they read the body
# wherever mktemp put it. Started by root, nginx would otherwise switch them to
# nobody, who cannot enter the 0700 folder (nor a 0700 home holding TMPDIR)
# and answers 403; started by anyone else, nginx stays that user and ignores
# the "user" directive, which is therefore only written for root.
worker_user=""
[ "$(id -u)" -ne 0 ] || worker_user="user $(id -un) $(id -gn);"
cat >"$work/nginx.conf" <<CONF
$worker_user
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health { default_type application/json; alias $work/health.json; }
  }
}
CONF
mkdir -p "$work/tmp"
nginx -e "$work/nginx-error.log" -c "$work/nginx.conf" -p "$work" >"$work/nginx.out" 2>&1 &
nginx_pid=$!
await_200 nginx "http://127.0.0.1:$nginx_port/health" "$nginx_pid" "$work/nginx-health.json" ||
  { echo "--- nginx output and error log (last lines)" >&2; tail -q -n 5 "$work/nginx.out" "$work/nginx-error.log" >&2 2>/dev/null; exit 1; }
cmp -s "$work/health.json" "$work/nginx-health.json" ||
  { echo "nginx's /health differs from the driver's body it serves" >&2; exit 1; }

peak_file="$work/peak"
echo "$rss_idle" >"$peak_file"
( while kill -0 "$driver_pid" 2>/dev/null; do
    r=$(ps -o rss= -p "$driver_pid" | tr -d ' ')
    [ -n "$r" ] && [ "$r" -gt "$(cat "$peak_file")" ] && echo "$r" >"$peak_file"
    sleep 0.2
  done ) &
sampler=$!

rps() { awk '/^Requests\/sec:/ {print $2}' <<<"$1"; }
p99() { awk '$1 == "99%" {print $2}' <<<"$1"; }
# One load run on NAME's port; its output goes to stdout only when wrk ran to
# the end with nothing but 2xx answers and no socket error.
load() {
  local name=$1 port=$2 out
  if ! out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "http://127.0.0.1:$port/health"); then
    echo "$name: wrk failed" >&2
    [ -z "$out" ] || echo "$out" >&2
    return 1
  fi
  wrk_clean "$name" "$out" || return 1
  [ -n "$(rps "$out")" ] || { echo "$name: no Requests/sec in wrk's output" >&2; echo "$out" >&2; return 1; }
  echo "$out"
}
driver_out=$(load driver "$driver_port") || exit 1
kill "$sampler" 2>/dev/null || true
nginx_out=$(load nginx "$nginx_port") || exit 1

d_rps=$(rps "$driver_out"); n_rps=$(rps "$nginx_out")
echo "wrk -t$threads -c$connections -d$duration on /health"
printf '%-8s %14s %10s\n' "server" "requests/s" "p99"
printf '%-8s %14s %10s\n' "driver" "$d_rps" "$(p99 "$driver_out")"
printf '%-8s %14s %10s\n' "nginx" "$n_rps" "$(p99 "$nginx_out")"
awk -v d="$d_rps" -v n="$n_rps" 'BEGIN { printf "driver/nginx requests/s ratio: %.2f\n", d / n }'
echo "driver resident memory: idle ${rss_idle} KiB, peak under load $(cat "$peak_file") KiB"
