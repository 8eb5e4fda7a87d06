#!/usr/bin/env bash
# Memory flatness of tarvex under kept-alive GETs: its resident set size after the first
# 10,000 GETs of one rate, then at steps up to 1,000,000. Reports; passes or fails nothing
# (the last line says whether the growth stayed within a few MiB).
#
#   bench/rss_flat.sh [--tarvex PATH] [--requests N]
#
#   --tarvex PATH  use this binary instead of building the release preset
#   --requests N   GETs in all (default 1000000); the first reading is after 10,000
#
# Environment: RSS_FLAT_CONNECTIONS (8 kept-alive connections, one client process each),
# RSS_FLAT_LIMIT_KIB (4096, the growth still called flat).
#
# All traffic goes to 127.0.0.1; every client loop is bounded in requests and in time; the only
# process stopped is the tarvex started here, by its pid.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)

tarvex_bin=""
total=1000000
while [ $# -gt 0 ]; do
  case "$1" in
    --tarvex) tarvex_bin=$(realpath "$2"); shift ;;
    --requests) total=$2; shift ;;
    -h | --help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/rss_flat.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
connections=${RSS_FLAT_CONNECTIONS:-8}
limit_kib=${RSS_FLAT_LIMIT_KIB:-4096}
first=10000

if [ -z "$tarvex_bin" ]; then
  (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target tarvex >/dev/null)
  tarvex_bin=$root/build/release/tarvex
fi

port=$(python3 "$here/loadtool.py" freeport)
work=$(mktemp -d)
"$tarvex_bin" -listen "127.0.0.1:$port" >"$work/tarvex.log" 2>&1 &
pid=$!
cleanup() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

base="http://127.0.0.1:$port/admin/per-diem-rates/"
for _ in $(seq 100); do
  curl -fs -o /dev/null "$base" && break
  sleep 0.1
done
curl -fs -o /dev/null -H 'Content-Type: application/json' --data \
  '{"country":"DE","currency":"EUR","full_day":"28.00","partial_day_min8h":"14.00","arrival_day":"14.00","departure_day":"14.00","valid_from":"2024-01-01T00:00:00Z","source_regulation":"BRKG"}' \
  "$base" || { echo "bench/rss_flat.sh: tarvex did not take the seed rate" >&2; exit 1; }

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }

# Sends `n` GETs of the rate, spread over the kept-alive connections, one client process each;
# prints "<answered> <not 200> <requests/s>". Each client gives up after 10 minutes.
load() {
  python3 - "$port" "$1" "$connections" <<'PY'
import multiprocessing, re, socket, sys, time

port, total, conns = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
REQUEST = b"GET /admin/per-diem-rates/PDR-1 HTTP/1.1\r\nHost: localhost\r\n\r\n"
LENGTH = re.compile(rb"\r\ncontent-length: *([0-9]+)\r\n", re.IGNORECASE)

def client(count, out):
    deadline = time.monotonic() + 600
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.settimeout(10)
    buf = b""
    ok = bad = 0
    for _ in range(count):
        if time.monotonic() > deadline:
            break
        s.sendall(REQUEST)
        while True:
            end = buf.find(b"\r\n\r\n")
            if end >= 0:
                m = LENGTH.search(buf, 0, end + 2)
                length = int(m.group(1)) if m else 0
                if len(buf) >= end + 4 + length:
                    break
            chunk = s.recv(65536)
            if not chunk:
                raise SystemExit("connection closed by tarvex")
            buf += chunk
        if buf.startswith(b"HTTP/1.1 200 "):
            ok += 1
        else:
            bad += 1
        buf = buf[end + 4 + length:]
    s.close()
    out.put((ok, bad))

if __name__ == "__main__":
    out = multiprocessing.Queue()
    shares = [total // conns + (1 if i < total % conns else 0) for i in range(conns)]
    started = time.monotonic()
    procs = [multiprocessing.Process(target=client, args=(n, out)) for n in shares if n > 0]
    for p in procs:
        p.start()
    results = [out.get(timeout=660) for _ in procs]
    for p in procs:
        p.join()
    took = time.monotonic() - started
    ok = sum(r[0] for r in results)
    bad = sum(r[1] for r in results)
    print(ok, bad, int((ok + bad) / took))
PY
}

printf '%-10s %10s %10s %10s %8s %10s\n' GETs "RSS KiB" "vs 10,000" answered "not 200" requests/s
sent=0
reference=""
for step in $first 100000 250000 500000 750000 "$total"; do
  { [ "$step" -le "$total" ] && [ "$step" -gt "$sent" ]; } || continue
  read -r ok bad rate < <(load $((step - sent)))
  sent=$step
  rss=$(rss_kib)
  [ -n "$reference" ] || reference=$rss
  printf '%-10s %10s %+10d %10s %8s %10s\n' "$sent" "$rss" $((rss - reference)) "$ok" "$bad" "$rate"
done
growth=$(( $(rss_kib) - reference ))
if [ "$growth" -le "$limit_kib" ]; then
  echo "flat: RSS grew by ${growth} KiB from 10,000 to ${sent} GETs (limit ${limit_kib} KiB)"
else
  echo "GROWING: RSS grew by ${growth} KiB from 10,000 to ${sent} GETs (limit ${limit_kib} KiB)"
fi
