# shellcheck shell=bash
# The PostgreSQL section of bench/run, sourced by it (its helpers, work directory, durations
# and rounds): tarvex with -store postgres over HTTP beside pgbench on the same throwaway
# database, with the same number of client connections, and tarvex with the in-memory store
# on the same CPUs as the reference.
#
#   PostgreSQL on the first two allowed CPUs, tarvex on the next two, wrk and pgbench on up to
#   four after them (fewer than six CPUs: all share them).
#   detail   GET /admin/per-diem-rates/PDR-1        vs  pgbench -S -M prepared
#   list100  GET /admin/per-diem-rates/?country=AT  (100 rates of that country)
#   create   POST of new rates (create.lua)         vs  pgbench running the create function
#            with the very arguments a POST of create.lua gives it, -M prepared
#   Each also as pg_load (the database store called in-process on tarvex's CPUs, no HTTP,
#   as many connections as tarvex's pools hold), when bench/pg_load is built, and the detail
#   also as pgbench with that many connections.
#
# Environment: BENCH_PG_CONNECTIONS (16) client connections of wrk and of pgbench,
# BENCH_PG_SCALE (1, pgbench -i's own) pgbench's scale, BENCH_PG_STATS=1 loads pg_stat_statements and writes
# its top statements to pg-statements.txt in the work directory (kept), BENCH_PG_BIN
# (/usr/lib/postgresql/15/bin).

pg_bin=${BENCH_PG_BIN:-/usr/lib/postgresql/15/bin}
pg_conns=${BENCH_PG_CONNECTIONS:-16}
pg_scale=${BENCH_PG_SCALE:-1}
pg_stats=${BENCH_PG_STATS:-0}
pg_country=AT
pg_load_bin=${pg_load_bin:-}

read -r pg_db_cpus pg_server_cpus pg_client_cpus pg_shared < <(loadtool cpus --database)
[ "$pg_shared" = 1 ] && log "fewer than six CPUs: database, tarvex and the load share CPUs $pg_db_cpus"
pg_load_threads=$(awk -F, '{print NF}' <<<"$pg_client_cpus")
[ "$pg_load_threads" -gt "$pg_conns" ] && pg_load_threads=$pg_conns
pg_server_n=$(awk -F, '{print NF}' <<<"$pg_server_cpus")
pg_dir=$work/pg
pg_rows=$work/pg.jsonl
: >"$pg_rows"

# --- the cluster: initdb in the work directory, Unix socket only, as nobody when root --------

mkdir -p "$pg_dir"
as_pg=()
if [ "$(id -u)" = 0 ]; then
  chown nobody "$pg_dir"
  as_pg=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
"${as_pg[@]}" "$pg_bin/initdb" -D "$pg_dir/data" -U tarvex -A trust -E UTF8 --locale=C --no-sync \
  --no-instructions >"$work/logs/initdb.log" 2>&1 || { cat "$work/logs/initdb.log" >&2; die "initdb failed"; }
pg_opts=(-c listen_addresses= -c max_connections=100 -c shared_buffers=256MB)
[ "$pg_stats" = 1 ] && pg_opts+=(-c shared_preload_libraries=pg_stat_statements)
"${as_pg[@]}" taskset -c "$pg_db_cpus" "$pg_bin/postgres" -D "$pg_dir/data" -k "$pg_dir" "${pg_opts[@]}" \
  >"$work/logs/postgres.log" 2>&1 &
PID[postgres]=$!
started+=("$!")
# A fast shutdown: sessions still open are ended rather than waited for.
STOP_SIGNAL[$!]=INT
for _ in $(seq 1 100); do
  "$pg_bin/pg_isready" -q -h "$pg_dir" -U tarvex && break
  kill -0 "${PID[postgres]}" 2>/dev/null || { cat "$work/logs/postgres.log" >&2; die "postgres exited at start"; }
  sleep 0.1
done
"$pg_bin/pg_isready" -q -h "$pg_dir" -U tarvex || die "postgres did not accept connections within 10 s"
"$pg_bin/createdb" -h "$pg_dir" -U tarvex bench
pg_conninfo="host=$pg_dir user=tarvex dbname=bench"
psql_() { "$pg_bin/psql" -X -q -A -t -v ON_ERROR_STOP=1 "$pg_conninfo" "$@"; }
[ "$pg_stats" = 1 ] && psql_ -c 'CREATE EXTENSION pg_stat_statements'
log "PostgreSQL $(psql_ -c 'SHOW server_version'), fsync $(psql_ -c 'SHOW fsync'), on CPUs $pg_db_cpus;" \
  "pgbench -i -s $pg_scale"
taskset -c "$pg_client_cpus" "$pg_bin/pgbench" -q -i -s "$pg_scale" "$pg_conninfo" \
  >"$work/logs/pgbench-init.log" 2>&1 || { cat "$work/logs/pgbench-init.log" >&2; die "pgbench -i failed"; }

# --- tarvex on the database and on memory, both with the same 100 rates of one country -------

start_pg_tarvex() { # NAME ARGS...
  local name=$1 port
  shift
  port=$(free_port)
  PORT[$name]=$port
  taskset -c "$pg_server_cpus" "$tarvex_bin" -listen "127.0.0.1:$port" "$@" >"$work/logs/$name.log" 2>&1 &
  PID[$name]=$!
  started+=("$!")
  wait_ready "$name" "$port" /admin/per-diem-rates/
  taskset -c "$pg_client_cpus" python3 "$here/loadtool.py" seed "$port" 100 --prefix Ort --country "$pg_country"
  local list=$work/$name-list.json
  curl -sS --max-time 30 -o "$list" "http://127.0.0.1:$port/admin/per-diem-rates/?country=$pg_country"
  [ "$(count_rates "$list")" = 100 ] || die "$name: the list of $pg_country holds $(count_rates "$list") rates"
  curl -sS --max-time 30 "http://127.0.0.1:$port/admin/per-diem-rates/PDR-1" | grep -q "\"country\":\"$pg_country\"" ||
    die "$name: PDR-1 is not the first rate seeded"
}
log "tarvex -store postgres and -store memory on CPUs $pg_server_cpus, 100 rates of $pg_country each"
start_pg_tarvex tarvex-pg -store postgres -postgres "$pg_conninfo"
start_pg_tarvex tarvex-memory -store memory

# pgbench's creation: the arguments a POST of create.lua makes (its own country, a city of its
# own), the principal and the instant as tarvex passes them.
created_at=$(($(date +%s) + 62135596800)) # seconds since 0001-01-01
pg_create_sql() { # ROUND
  cat <<SQL
\\set c random(1, 1000000000000)
SELECT per_diem_rate_create('FR'::bytea, ('Bench pgbench $1-' || :client_id || '-' || :c)::bytea,
  'EUR'::bytea, '28.00'::bytea, '14.00'::bytea, '14.00'::bytea, '14.00'::bytea,
  63839664000, 0, 0, NULL, NULL, NULL, 'BRKG 2024'::bytea, 'root'::bytea, $created_at, 0, 0);
SQL
}

# --- load --------------------------------------------------------------------------------

# pg_measure KIND SCENARIO SERVER ROUND SECONDS COMMAND...: one bounded run of COMMAND, a row
# of pg.jsonl from its output (round 0 is warm-up and is not kept). The CPU time of the
# database (postmaster and its sessions, also those that ended meanwhile, as pgbench's do) and
# of the tarvex under load is read around it, the busy time of their CPUs (what others took
# of them is the difference) and the steal. A run that ends in failure but reports its
# figures (pgbench after a client's error) is kept with its errors, as wrk's are.
pg_measure() {
  local kind=$1 scenario=$2 server=$3 round=$4 secs=$5
  shift 5
  local logf=$work/logs/pg-$scenario-$server-$round.txt spid=${PID[$server]:-} a b st0 st1 rc=0
  local snap=(loadtool snap --db "${PID[postgres]}" --db-cpus "$pg_db_cpus" --server-cpus "$pg_server_cpus")
  [ -n "$spid" ] && snap+=(--server "$spid")
  a=$("${snap[@]}")
  st0=$(read_steal)
  TARVEX_BENCH_DIR=$here timeout --kill-after=5 $((secs + 60)) "$@" >"$logf" 2>&1 || rc=$?
  st1=$(read_steal)
  b=$("${snap[@]}")
  [ "$rc" != 0 ] && log "$scenario on $server ended with status $rc (log: $logf)"
  [ "$round" = 0 ] && return 0
  local row cpu_args
  # shellcheck disable=SC2207 # numbers only
  cpu_args=($(awk -v a="$a" -v b="$b" -v s0="$st0" -v s1="$st1" -v shared="$pg_shared" \
    -v ndb="$(awk -F, '{print NF}' <<<"$pg_db_cpus")" -v nsrv="$pg_server_n" -v server="$spid" \
    -v inproc="$([ "$server" = store-pg ] && echo 1 || echo 0)" 'BEGIN {
      split(a, x, " "); split(b, y, " "); split(s0, p, " "); split(s1, q, " ")
      t = y[1] - x[1]; db = y[2] - x[2]; srv = y[3] - x[3]
      printf "--db-cpu %.3f --steal %.2f", db, (q[2] > p[2] ? 100 * (q[1] - p[1]) / (q[2] - p[2]) : 0)
      printf " --others-db %.3f", (y[4] - x[4] - db - (shared == 1 ? srv : 0)) / (t * ndb)
      if (shared == 0 && !inproc) printf " --others-server %.3f", (y[5] - x[5] - srv) / (t * nsrv)
      if (server != "") printf " --server-cpu %.3f", srv
    }'))
  row=$(loadtool pgrow "$kind" "$logf" --scenario "$scenario" --server "$server" --round "$round" \
    "${cpu_args[@]}") || { cat "$logf" >&2; die "$scenario on $server: no usable result"; }
  printf '%s\n' "$row" >>"$pg_rows"
  python3 - "$row" <<'EOF' >&2
import json, sys
r = json.loads(sys.argv[1])
lat = f"p99 {r['p99_ms']:.3f} ms" if r.get("p99_ms") is not None else (
    f"mean {r['latency_avg_ms']:.3f} ms" if r.get("latency_avg_ms") is not None else "")
db = f"  db {1e6 * r['db_cpu_s'] / r['requests']:.0f} us/req" if r["requests"] else ""
db += f", others took {100 * (r['others_on_db_cpus'] or 0):.0f} % of the db's CPUs"
if r.get("others_on_server_cpus") is not None:
    db += f", {100 * r['others_on_server_cpus']:.0f} % of tarvex's"
err = f"  [{r['errors_total']} errors]" if r["errors_total"] else ""
print(f"bench: pg round {r['round']} {r['scenario']:<8} {r['server']:<13} {r['rps']:>10,.0f} req/s"
      f"  {lat}{db}  steal {r['steal_percent']:.1f} %{err}")
EOF
}

pg_wrk() { # SCENARIO SERVER ROUND DURATION PATH SCRIPT [SCRIPT ARGS]
  local scenario=$1 server=$2 round=$3 dur=$4 path=$5 script=$6
  shift 6
  pg_measure wrk "$scenario" "$server" "$round" "${dur%s}" \
    taskset -c "$pg_client_cpus" wrk -t"$pg_load_threads" -c"$pg_conns" -d"$dur" --timeout 5s --latency \
    -s "$here/$script" "http://127.0.0.1:${PORT[$server]}$path" -- "$@"
}

pg_bench() { # SCENARIO SERVER CONNECTIONS ROUND DURATION PGBENCH ARGS
  local scenario=$1 server=$2 c=$3 round=$4 dur=$5 j=$pg_load_threads
  shift 5
  [ "$j" -gt "$c" ] && j=$c
  pg_measure pgbench "$scenario" "$server" "$round" "${dur%s}" \
    taskset -c "$pg_client_cpus" "$pg_bin/pgbench" -n -M prepared -c "$c" -j "$j" \
    -T "${dur%s}" "$@" "$pg_conninfo"
}

# The store in-process: on tarvex's CPUs, one thread per CPU, four operations in flight on each.
pg_store() { # SCENARIO ROUND DURATION OP [ARGS]
  local scenario=$1 round=$2 dur=$3 op=$4
  shift 4
  [ -n "$pg_load_bin" ] || return 0
  pg_measure pgload "$scenario" store-pg "$round" "${dur%s}" \
    taskset -c "$pg_server_cpus" "$pg_load_bin" --conninfo "$pg_conninfo" --op "$op" \
    --threads "$pg_server_n" --inflight 4 --seconds "${dur%s}" --populate 100 --country "$pg_country" "$@"
}

# The reads first, on stores that hold just the 100 rates (a listing of a country reads past
# the others), then the creations.
pg_reads() { # ROUND DURATION
  local r=$1 d=$2
  pg_wrk detail tarvex-pg "$r" "$d" /admin/per-diem-rates/PDR-1 get.lua
  pg_bench detail pgbench "$pg_conns" "$r" "$d" -S
  # As many database sessions as tarvex's pools hold at most, beside the same number of clients.
  pg_bench detail pgbench-pool "$((4 * pg_server_n))" "$r" "$d" -S
  pg_wrk detail tarvex-memory "$r" "$d" /admin/per-diem-rates/PDR-1 get.lua
  pg_store detail "$r" "$d" get
  pg_wrk list100 tarvex-pg "$r" "$d" "/admin/per-diem-rates/?country=$pg_country" get.lua
  pg_wrk list100 tarvex-memory "$r" "$d" "/admin/per-diem-rates/?country=$pg_country" get.lua
  pg_store list100 "$r" "$d" list
}

pg_creates() { # ROUND DURATION
  local r=$1 d=$2
  pg_wrk create tarvex-pg "$r" "$d" /admin/per-diem-rates/ create.lua "pg$r"
  pg_create_sql "$r" >"$pg_dir/create-$r.sql"
  pg_bench create pgbench "$pg_conns" "$r" "$d" -f "$pg_dir/create-$r.sql"
  pg_wrk create tarvex-memory "$r" "$d" /admin/per-diem-rates/ create.lua "pg$r"
  pg_store create "$r" "$d" create --tag "r$r-"
}

log "pg: $pg_conns connections from CPUs $pg_client_cpus (wrk -t$pg_load_threads, pgbench -j$pg_load_threads);" \
  "warm-up $warmup, then $rounds round(s) of $duration"
for phase in pg_reads pg_creates; do
  "$phase" 0 "$warmup"
  for round in $(seq 1 "$rounds"); do "$phase" "$round" "$duration"; done
done

if [ "$pg_stats" = 1 ]; then
  psql_ -F ' | ' -c "SELECT calls, round(mean_exec_time::numeric, 3) AS mean_ms,
      round(total_exec_time::numeric) AS total_ms, left(regexp_replace(query, '\s+', ' ', 'g'), 90)
    FROM pg_stat_statements ORDER BY total_exec_time DESC LIMIT 15" >"$work/pg-statements.txt"
  BENCH_KEEP=1
  log "pg_stat_statements: $work/pg-statements.txt"
fi

pg_meta=$(python3 - "$pg_db_cpus" "$pg_server_cpus" "$pg_client_cpus" "$pg_conns" "$pg_shared" \
  "$(psql_ -c 'SHOW server_version')" "$pg_scale" "$pg_load_threads" "$pg_server_n" <<'EOF'
import json, sys
a = sys.argv[1:]
print(json.dumps({
    "database_cpus": a[0], "server_cpus": a[1], "client_cpus": a[2], "connections": int(a[3]),
    "cpus_shared": a[4] == "1",
    "database": {"version": a[5], "shared_buffers": "256MB", "fsync": "on",
                 "synchronous_commit": "on", "pgbench_scale": int(a[6]),
                 "pgbench_threads": int(a[7]), "wrk_threads": int(a[7])},
    "tarvex_io_threads": int(a[8]), "tarvex_connections_at_most": 4 * int(a[8]),
    "store_pg_connections": 4 * int(a[8]),
}))
EOF
)
stop_server tarvex-pg
stop_server tarvex-memory
stop_server postgres
