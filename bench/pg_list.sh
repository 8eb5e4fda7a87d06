#!/usr/bin/env bash
# The unfiltered listing of a large register: tarvex on PostgreSQL beside tarvex on memory with
# the same number of rates. Per backend: the listing's status, time to first byte and to the
# end, its size; tarvex's resident memory before, at its peak during and 2 s after the listing;
# and the latency of detail GETs that other clients send during it (wrk --latency), beside the
# same GETs without a listing.
#
#   bench/pg_list.sh [RATES]          (2,000,000 by default; build/release/tarvex)
#
# PostgreSQL on CPUs 0-1, tarvex on 2-3, curl and wrk on 4-5 (BENCH_PG_LIST_CPUS="0-1 2-3 4-5").
# The memory store gets its rates by POST (wrk with create.lua until RATES are stored); the
# database its rates by SQL, as many as memory holds. Everything runs on 127.0.0.1 and a Unix
# socket, bounded in time; the processes started here are stopped by their pid at the end.
set -euo pipefail

rates=${1:-2000000}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
tarvex=${TARVEX_BIN:-$root/build/release/tarvex}
pg_bin=${BENCH_PG_BIN:-/usr/lib/postgresql/15/bin}
read -r db_cpus tarvex_cpus client_cpus <<<"${BENCH_PG_LIST_CPUS:-0-1 2-3 4-5}"
work=$(mktemp -d /tmp/tarvex-pg-list.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
log() { echo "pg_list: $*" >&2; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# --- the cluster ------------------------------------------------------------------------------
as_pg=()
if [ "$(id -u)" = 0 ]; then
  chown nobody "$work"
  as_pg=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
"${as_pg[@]}" "$pg_bin/initdb" -D "$work/data" -U tarvex -A trust -E UTF8 --locale=C --no-sync \
  --no-instructions >"$work/initdb.log" 2>&1
"${as_pg[@]}" taskset -c "$db_cpus" "$pg_bin/postgres" -D "$work/data" -k "$work" \
  -c listen_addresses= -c shared_buffers=512MB -c fsync=off -c max_wal_size=8GB \
  >"$work/postgres.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  "$pg_bin/pg_isready" -q -h "$work" -U tarvex && break
  sleep 0.1
done
"$pg_bin/createdb" -h "$work" -U tarvex bench
conninfo="host=$work user=tarvex dbname=bench"
psql_() { "$pg_bin/psql" -X -q -A -t -v ON_ERROR_STOP=1 "$conninfo" "$@"; }

start_tarvex() { # NAME ARGS... ; sets port_NAME and pid_NAME
  local name=$1 port
  shift
  port=$(free_port)
  taskset -c "$tarvex_cpus" "$tarvex" -listen "127.0.0.1:$port" "$@" >"$work/$name.log" 2>&1 &
  pids+=($!)
  printf -v "pid_$name" %s "$!"
  printf -v "port_$name" %s "$port"
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/admin/per-diem-rates/PDR-1" && return
    sleep 0.1
  done
  log "$name did not start"
  exit 1
}

# --- memory: RATES rates by POST ----------------------------------------------------------
start_tarvex mem -store memory
export TARVEX_BENCH_DIR=$here
stored=0
round=0
while [ "$stored" -lt "$rates" ] && [ "$round" -lt 20 ]; do
  round=$((round + 1))
  taskset -c "$client_cpus" wrk -t2 -c32 -d${BENCH_CREATE_SECONDS:-10}s -s "$here/create.lua" \
    "http://127.0.0.1:$port_mem/" -- "r$round" >"$work/create-$round.txt" 2>&1
  stored=$(curl -s "http://127.0.0.1:$port_mem/admin/per-diem-rates/?country=DE" |
    python3 -c 'import json,sys; print(len(json.load(sys.stdin)["rates"]))')
  log "memory holds $stored rates"
done
rates=$stored

# --- PostgreSQL: as many by SQL ---------------------------------------------------------------
start_tarvex pg -store postgres -postgres "$conninfo"
for _ in $(seq 1 100); do
  [ "$(psql_ -c "SELECT coalesce(max(version), 0) FROM tarvex_schema_migrations" 2>/dev/null)" != "" ] && break
  sleep 0.1
done
t0=$(date +%s.%N)
# In bulk: the no-overlap constraint and the id index are built once, after the rows.
psql_ -c "ALTER TABLE per_diem_rates DROP CONSTRAINT per_diem_rates_no_overlap;
  DROP INDEX per_diem_rates_by_id"
psql_ -c "INSERT INTO per_diem_rates (seq, country, city, currency, full_day, partial_day_min8h,
  arrival_day, departure_day, valid_from_s, valid_from_ns, valid_from_off, source_regulation,
  created_by, created_at_s, created_at_ns, created_at_off)
  SELECT i, 'DE', convert_to('Bench ' || i, 'UTF8'), 'EUR', '28.00', '14.00', '14.00', '14.00',
    63871286400, 0, 0, 'BRKG 2024', 'bench', 63871286400, 0, 0
  FROM generate_series(1, $rates) i;
  UPDATE per_diem_rate_seq SET last = $rates"
psql_ -c "ALTER TABLE per_diem_rates ADD CONSTRAINT per_diem_rates_no_overlap
  EXCLUDE USING gist (country WITH =, city_key WITH =, validity WITH &&);
  CREATE INDEX per_diem_rates_by_id ON per_diem_rates ((('PDR-' || seq::text)) COLLATE \"C\")"
psql_ -c "VACUUM ANALYZE per_diem_rates"
log "PostgreSQL holds $rates rates (inserted in $(echo "$(date +%s.%N) - $t0" | bc) s)"

# --- the measurement --------------------------------------------------------------------------
measure() { # NAME
  local name=$1 port pid peak before after
  port=$(eval echo "\$port_$name")
  pid=$(eval echo "\$pid_$name")
  curl -s -o /dev/null "http://127.0.0.1:$port/admin/per-diem-rates/?country=XX"  # warm
  taskset -c "$client_cpus" wrk -t1 -c8 -d3s --latency \
    "http://127.0.0.1:$port/admin/per-diem-rates/PDR-1" >"$work/$name-get-alone.txt" 2>&1 || true
  before=$(rss_kib "$pid")
  peak=$before
  (
    while kill -0 "$pid" 2>/dev/null; do
      r=$(rss_kib "$pid")
      [ "$r" -gt "$peak" ] && peak=$r && echo "$peak" >"$work/$name-peak"
      sleep 0.02
    done
  ) &
  local sampler=$!
  taskset -c "$client_cpus" wrk -t1 -c8 -d8s --latency \
    "http://127.0.0.1:$port/admin/per-diem-rates/PDR-1" >"$work/$name-get-during.txt" 2>&1 &
  local getter=$!
  sleep 0.5
  taskset -c "$client_cpus" curl -s -o /dev/null --max-time 120 \
    -w '%{http_code} %{time_starttransfer} %{time_total} %{size_download}' \
    "http://127.0.0.1:$port/admin/per-diem-rates/" >"$work/$name-list.txt"
  wait "$getter" || true
  sleep 2
  after=$(rss_kib "$pid")
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  peak=$(cat "$work/$name-peak" 2>/dev/null || echo "$before")
  read -r code first total size <"$work/$name-list.txt" || true  # no line feed after it
  p99_alone=$(awk '/ 99%/ {print $2}' "$work/$name-get-alone.txt")
  p99_during=$(awk '/ 99%/ {print $2}' "$work/$name-get-during.txt")
  max_during=$(awk '/Latency/ && !/Distribution/ {print $4; exit}' "$work/$name-get-during.txt")
  printf '%-7s %7s rates  list %s  first byte %6.2f s  total %6.2f s  %5d MB  RSS %4d MB -> peak %4d MB (+%d) -> after %4d MB  detail p99 %s alone, %s during (max %s)\n' \
    "$name" "$rates" "$code" "$first" "$total" "$((size / 1000000))" "$((before / 1024))" \
    "$((peak / 1024))" "$(((peak - before) / 1024))" "$((after / 1024))" "$p99_alone" \
    "$p99_during" "$max_during"
}

log "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
measure mem
measure pg
measure pg
