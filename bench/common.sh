# Shell helpers shared by the benchmark scripts (sourced, not run).
# shellcheck shell=bash

# A TCP port on 127.0.0.1 that nothing answers on.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# Waits until URL answers 200 and leaves that answer's body in FILE. Gives up,
# with the reason on stderr, when process PID ends or when WAIT seconds pass
# without a 200 (naming the last status seen).
#   await_200 NAME URL PID FILE [WAIT]
await_200() {
  local name=$1 url=$2 pid=$3 file=$4 wait_s=${5:-10}
  local deadline=$((SECONDS + wait_s)) status rc
  while :; do
    status=$(curl -s --max-time 2 -o "$file" -w '%{http_code}' "$url") || status=000
    [ "$status" = 200 ] && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      rc=0
      wait "$pid" 2>/dev/null || rc=$?
      echo "$name exited (status $rc) before answering 200 on $url" >&2
      return 1
    fi
    ((SECONDS < deadline)) || break
    sleep 0.1
  done
  if [ "$status" = 000 ]; then
    echo "$name did not answer on $url within ${wait_s} s" >&2
  else
    echo "$name answered $url with HTTP $status, not 200, for ${wait_s} s" >&2
  fi
  return 1
}

# Fails when a wrk run saw an answer outside 2xx or a socket error, naming the
# server and wrk's own line, then shows the whole run. wrk prints these lines
# only when they occur; its "Non-2xx or 3xx" count takes in statuses of 400
# and above only, so a redirect shows up in the first-answer check instead.
#   wrk_clean NAME OUTPUT
wrk_clean() {
  local name=$1 out=$2 bad line
  bad=$(grep -E '^[[:space:]]*(Non-2xx or 3xx responses|Socket errors):' <<<"$out") || return 0
  while IFS= read -r line; do
    echo "$name: wrk reported \"${line#"${line%%[![:space:]]*}"}\"" >&2
  done <<<"$bad"
  echo "--- wrk on $name" >&2
  echo "$out" >&2
  return 1
}
