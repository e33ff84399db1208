#!/usr/bin/env bash
# Load on "/health": the driver (simulated module) and, side by side in the
# same run, nginx serving the same body as a static file on loopback.
# Prints requests per second and p99 latency of both, their ratio, and the
# driver's resident memory idle and at its peak under load.
#
#   bench/http_health.sh [path/to/e-tarvo]      (make bench builds build/bench)
set -euo pipefail

bin=$(realpath "${1:-build/bench/app/e-tarvo}")
duration=${DURATION:-10s}
threads=${THREADS:-2}
connections=${CONNECTIONS:-50}
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup installs it)" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "no executable at $bin (run make bench)" >&2; exit 1; }

work=$(mktemp -d)
driver_pid=""
nginx_pid=""
cleanup() {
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
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$driver_port/health" -o "$work/health.json" && break
  sleep 0.1
done
[ -s "$work/health.json" ] || { echo "driver did not answer" >&2; cat "$work/driver.log" >&2; exit 1; }
sleep 1
rss_idle=$(ps -o rss= -p "$driver_pid" | tr -d ' ')

cat >"$work/nginx.conf" <<CONF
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
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$nginx_port/health" >/dev/null && break; sleep 0.1; done

peak_file="$work/peak"
echo "$rss_idle" >"$peak_file"
( while kill -0 "$driver_pid" 2>/dev/null; do
    r=$(ps -o rss= -p "$driver_pid" | tr -d ' ')
    [ -n "$r" ] && [ "$r" -gt "$(cat "$peak_file")" ] && echo "$r" >"$peak_file"
    sleep 0.2
  done ) &
sampler=$!

run_wrk() { wrk -t"$threads" -c"$connections" -d"$duration" --latency "http://127.0.0.1:$1/health"; }
driver_out=$(run_wrk "$driver_port")
kill "$sampler" 2>/dev/null || true
nginx_out=$(run_wrk "$nginx_port")

rps() { awk '/^Requests\/sec:/ {print $2}' <<<"$1"; }
p99() { awk '$1 == "99%" {print $2}' <<<"$1"; }
d_rps=$(rps "$driver_out"); n_rps=$(rps "$nginx_out")
echo "wrk -t$threads -c$connections -d$duration on /health"
printf '%-8s %14s %10s\n' "server" "requests/s" "p99"
printf '%-8s %14s %10s\n' "driver" "$d_rps" "$(p99 "$driver_out")"
printf '%-8s %14s %10s\n' "nginx" "$n_rps" "$(p99 "$nginx_out")"
awk -v d="$d_rps" -v n="$n_rps" 'BEGIN { printf "driver/nginx requests/s ratio: %.2f\n", d / n }'
echo "driver resident memory: idle ${rss_idle} KiB, peak under load $(cat "$peak_file") KiB"
