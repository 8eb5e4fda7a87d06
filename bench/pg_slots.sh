#!/usr/bin/env bash
# Fair connection slots: three tarvex instances on one PostgreSQL 15 whose max_connections is
# 20, of which 3 are reserved for superusers and 12 are held by another client, so 5 are left
# for the three. wrk loads the detail GET on all three at once; each instance's share of 200
# answers is printed (goal: at least 99 % on every one). A throwaway cluster in a temporary
# directory (Unix socket only, as nobody when run as root); every process it starts is ended
# by its pid, and the load is bounded in time.
#
#   bench/pg_slots.sh [SECONDS] [MAX_CONNS]    # 10 s of load, -postgres-max-conns 10
#
# Environment: TARVEX (build/release/tarvex), BENCH_PG_BIN (/usr/lib/postgresql/15/bin),
# BENCH_SLOTS_CPUS (CPUs for tarvex and wrk, taskset syntax; all allowed ones by default).
set -euo pipefail

secs=${1:-10}
max_conns=${2:-10}
bin=$(realpath "${TARVEX:-build/release/tarvex}")
pg_bin=${BENCH_PG_BIN:-/usr/lib/postgresql/15/bin}
cpus=${BENCH_SLOTS_CPUS:-$(taskset -pc $$ | sed 's/.*: //')}
work=$(mktemp -d /tmp/tarvex-pg-slots.XXXXXX)
chmod 755 "$work"
pids=()
pg_pid=

cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$pg_pid" ]; then
    kill -INT "$pg_pid" 2>/dev/null || true
    wait "$pg_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

as_pg=()
if [ "$(id -u)" = 0 ]; then
  chown nobody "$work"
  as_pg=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
"${as_pg[@]}" "$pg_bin/initdb" -D "$work/data" -U postgres -A trust -E UTF8 --locale=C \
  --no-sync --no-instructions >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log" >&2; exit 1; }
"${as_pg[@]}" "$pg_bin/postgres" -D "$work/data" -k "$work" -c listen_addresses= \
  -c max_connections=20 -c superuser_reserved_connections=3 -c fsync=off \
  >"$work/postgres.log" 2>&1 &
pg_pid=$!
for _ in $(seq 1 100); do
  "$pg_bin/pg_isready" -q -h "$work" -U postgres && break
  sleep 0.1
done
psql_() { "$pg_bin/psql" -X -q -A -t -v ON_ERROR_STOP=1 -h "$work" -U postgres "$@"; }
psql_ -d postgres -c "CREATE ROLE tarvex LOGIN" -c "CREATE ROLE other LOGIN" \
  -c "CREATE DATABASE bench OWNER tarvex"

# The other client: 12 sessions that stay until the end.
for _ in $(seq 1 12); do
  "$pg_bin/psql" -X -q -h "$work" -U other -d bench -c "SELECT pg_sleep($((secs + 60)))" \
    >/dev/null 2>&1 &
  pids+=($!)
done
for _ in $(seq 1 100); do
  held=$(psql_ -d postgres -c "SELECT count(*) FROM pg_stat_activity WHERE usename = 'other'")
  [ "$held" = 12 ] && break
  sleep 0.1
done
echo "other client holds $held sessions; max_connections 20, superuser_reserved_connections 3"

read -r -a ports < <(python3 -c '
import socket
s = [socket.socket() for _ in range(3)]
for x in s: x.bind(("127.0.0.1", 0))
print(" ".join(str(x.getsockname()[1]) for x in s))')
conninfo="host=$work user=tarvex dbname=bench"
for i in 0 1 2; do
  taskset -c "$cpus" "$bin" -listen "127.0.0.1:${ports[$i]}" -store postgres -postgres "$conninfo" \
    -postgres-max-conns "$max_conns" >"$work/tarvex$i.log" 2>&1 &
  pids+=($!)
done
for i in 0 1 2; do
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:${ports[$i]}/" && break
    sleep 0.1
  done
done
created=$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
  -d '{"country":"DE","currency":"EUR","full_day":"28.00","partial_day_min8h":"14.00","arrival_day":"14.00","departure_day":"14.00","valid_from":"2024-01-01T00:00:00Z","source_regulation":"BRKG"}' \
  "http://127.0.0.1:${ports[0]}/admin/per-diem-rates/")
echo "create on instance 0: $created"

for i in 0 1 2; do
  taskset -c "$cpus" wrk -t2 -c8 -d"${secs}s" "http://127.0.0.1:${ports[$i]}/admin/per-diem-rates/PDR-1" \
    >"$work/wrk$i.txt" 2>&1 &
  pids+=($!)
  wrk_pids[i]=$!
done
for i in 0 1 2; do wait "${wrk_pids[$i]}" || true; done

printf '%-9s %10s %10s %8s %s\n' instance requests non-200 "200 %" "connections at the end"
for i in 0 1 2; do
  total=$(awk '/requests in/ {print $1}' "$work/wrk$i.txt")
  bad=$(awk '/Non-2xx or 3xx responses/ {print $5}' "$work/wrk$i.txt")
  bad=${bad:-0}
  pct=$(awk -v t="$total" -v b="$bad" 'BEGIN { printf "%.2f", (t > 0 ? 100 * (t - b) / t : 0) }')
  pid=${pids[$((12 + i))]}
  conns=$(ls -l "/proc/$pid/fd" 2>/dev/null | grep -c socket || true)
  printf '%-9s %10s %10s %8s %s\n' "$i" "$total" "$bad" "$pct" "($conns sockets)"
done
psql_ -d postgres -c "SELECT 'tarvex sessions now: ' || count(*) FROM pg_stat_activity WHERE usename = 'tarvex'"
grep -h '"msg":"database' "$work"/tarvex*.log | sed 's/"time":"[^"]*",//' | sort | uniq -c | sort -rn | head -5
