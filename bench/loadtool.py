#!/usr/bin/env python3
"""Helpers of bench/run: CPU layout, free ports, seeding, stand-in bodies, the idle-connection
probe and the summary (table, JSON, chart data).

Every socket this opens goes to 127.0.0.1; every loop is bounded in count and time.
"""

import argparse
import http.client
import json
import os
import re
import resource
import select
import socket
import statistics
import sys
import time

COUNTRIES = ["DE", "AT", "CH", "FR", "IT", "ES", "NL", "BE", "PL", "CZ",
             "DK", "SE", "NO", "FI", "PT", "IE", "GB", "US", "CA", "JP"]


def new_rate(i, prefix="Stadt", country=None):
    """The i-th seeded rate: a city of its own, so no two seeded rates overlap; of COUNTRY when
    given, else of the countries in turn."""
    return {
        "country": country or COUNTRIES[i % len(COUNTRIES)],
        "city": f"{prefix} {i:05d}",
        "currency": "EUR",
        "full_day": "28.00",
        "partial_day_min8h": "14.00",
        "arrival_day": "14.00",
        "departure_day": "14.00",
        "valid_from": "2024-01-01T00:00:00Z",
        "source_regulation": "BRKG 2024",
    }


# ---------------------------------------------------------------------------------------------
# cpus, freeport


def cmd_cpus(args):
    """Prints SERVER_CPUS CLIENT_CPUS SHARED: servers on the first SERVERS (2) allowed CPUs, the
    load generator on the next four; with too few CPUs everything shares all of them.

    With --database: DATABASE_CPUS SERVER_CPUS CLIENT_CPUS SHARED, the database on the first two
    allowed CPUs, the server on the next two and the load generator on up to four after them."""
    cpus = sorted(os.sched_getaffinity(0))
    if args.database:
        every = ",".join(map(str, cpus))
        if len(cpus) < 6:
            print(every, every, every, "1")
            return
        groups = [cpus[:2], cpus[2:4], cpus[4:8]]
        print(*(",".join(map(str, g)) for g in groups), "0")
        return
    n = args.servers
    if len(cpus) < n + 2:
        every = ",".join(map(str, cpus))
        print(every, every, "1")
        return
    server = cpus[:n]
    client = cpus[n:n + 4]
    print(",".join(map(str, server)), ",".join(map(str, client)), "0")


def cmd_freeport(args):
    ports = []
    socks = []
    for _ in range(args.count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        socks.append(s)
        ports.append(s.getsockname()[1])
    for s in socks:
        s.close()
    print(" ".join(map(str, ports)))


# ---------------------------------------------------------------------------------------------
# seed


def cmd_seed(args):
    """Creates COUNT rates over one keep-alive connection; every answer must be 201."""
    deadline = time.monotonic() + args.timeout
    conn = http.client.HTTPConnection("127.0.0.1", args.port, timeout=10)
    headers = {"Content-Type": "application/json"}
    for i in range(args.count):
        if time.monotonic() > deadline:
            sys.exit(f"seed: gave up after {args.timeout}s at {i} of {args.count} rates")
        body = json.dumps(new_rate(i, args.prefix, args.country))
        conn.request("POST", "/admin/per-diem-rates/", body=body, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        if resp.status != 201:
            sys.exit(f"seed: rate {i}: status {resp.status}: {data[:300]!r}")
    conn.close()


# ---------------------------------------------------------------------------------------------
# fixtures for the stand-in server (harness self-test without the service)


def fake_rate(i):
    r = new_rate(i)
    r.update({"id": f"PDR-{i + 1}", "valid_to": None, "created_by": "root",
              "created_at": "2024-06-01T12:00:00.123456789Z"})
    return r


def cmd_fixtures(args):
    os.makedirs(args.dir, exist_ok=True)
    rates = [fake_rate(i) for i in range(args.count)]
    with open(os.path.join(args.dir, "detail.json"), "w") as f:
        f.write(json.dumps({"rate": rates[0]}, separators=(",", ":")) + "\n")
    with open(os.path.join(args.dir, "list.json"), "w") as f:
        f.write(json.dumps({"filter": {"Country": "", "ActiveOnly": False}, "rates": rates},
                           separators=(",", ":")) + "\n")
    with open(os.path.join(args.dir, "created.json"), "w") as f:
        f.write(json.dumps({"rate": rates[0]}, separators=(",", ":")) + "\n")


# ---------------------------------------------------------------------------------------------
# idle connections


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def process_tree(pid):
    """pid and all its descendants (nginx: master and workers)."""
    out = [pid]
    i = 0
    while i < len(out):
        p = out[i]
        i += 1
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    out.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return sorted(set(out))


def read_response(sock, deadline):
    """Reads one HTTP response with a Content-Length body; returns the status code."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        if time.monotonic() > deadline:
            raise TimeoutError("response headers")
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the response")
        buf += chunk
    head, _, body = buf.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        if time.monotonic() > deadline:
            raise TimeoutError("response body")
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the body")
        body += chunk
    return status


def cmd_idle(args):
    """Opens COUNT connections, sends one GET on each and reads its answer, keeps them all open,
    and measures the server's resident memory before and after."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.count + 256
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    deadline = time.monotonic() + args.timeout
    pids = process_tree(args.pid)
    time.sleep(0.5)
    before = sum(rss_kib(p) for p in pids)
    request = (f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\n\r\n").encode()
    socks = []
    statuses = {}
    batch = 256
    started = time.monotonic()
    try:
        while len(socks) < args.count:
            fresh = []
            for _ in range(min(batch, args.count - len(socks))):
                s = socket.create_connection(("127.0.0.1", args.port), timeout=10)
                fresh.append(s)
            for s in fresh:
                s.sendall(request)
            for s in fresh:
                st = read_response(s, deadline)
                statuses[st] = statuses.get(st, 0) + 1
            socks.extend(fresh)
        opened = time.monotonic() - started
        time.sleep(args.settle)
        after = sum(rss_kib(p) for p in process_tree(args.pid))
        # A connection that the server has closed polls readable (end of stream).
        poller = select.poll()
        for s in socks:
            poller.register(s, select.POLLIN | select.POLLHUP | select.POLLERR)
        closed = len(poller.poll(0))
    finally:
        for s in socks:
            # Reset rather than close: leaves no TIME_WAIT behind for the next round.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
    n = len(socks)
    print(json.dumps({
        "server": args.server,
        "round": args.round,
        "connections": n,
        "closed_by_server": closed,
        "statuses": {str(k): v for k, v in sorted(statuses.items())},
        "open_seconds": round(opened, 3),
        "rss_before_kib": before,
        "rss_after_kib": after,
        "kib_per_connection": round((after - before) / n, 3) if n else None,
    }))


# ---------------------------------------------------------------------------------------------
# CPU time, resident memory, stalled readers, full listings


def cpu_seconds(pid, reaped=False):
    """User and system CPU time of pid and its descendants, in seconds; with `reaped`, also that
    of the children pid has waited for (the sessions of a database that have ended)."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
            if reaped and p == pid:
                total += int(fields[13]) + int(fields[14])  # cutime, cstime
        except OSError:
            pass
    return total / tick


def cmd_snap(args):
    """One reading for a run of the PostgreSQL section, all at one moment: the monotonic clock,
    the database's CPU time (with its ended sessions), the server's (0 without --server), and
    the busy seconds (user, nice, system) of the database's and of the server's CPUs. Work in
    interrupts is left out on both sides but not always: the loopback TCP traffic that the kernel
    charges to the server's own system time makes what others took of its CPUs read low (below
    zero on an idle machine); the database talks over a Unix socket and reads true."""
    def busy(cpus):
        want = {f"cpu{c}" for c in cpus.split(",")}
        total = 0
        with open("/proc/stat") as f:
            for line in f:
                parts = line.split()
                if parts[0] in want:
                    v = [int(x) for x in parts[1:9]]
                    total += v[0] + v[1] + v[2]
        return total / os.sysconf("SC_CLK_TCK")
    vals = [time.monotonic(), cpu_seconds(args.db, True),
            cpu_seconds(args.server) if args.server else 0.0,
            busy(args.db_cpus), busy(args.server_cpus)]
    print(" ".join(f"{v:.3f}" for v in vals))


def cmd_cputime(args):
    print(f"{cpu_seconds(args.pid, args.reaped):.3f}")


def cmd_rss(args):
    print(sum(rss_kib(p) for p in process_tree(args.pid)))


def cmd_stalled(args):
    """Opens COUNT connections, sends one GET of PATH on each and never reads the answer; the
    server's resident memory before, while they hold it (HOLD seconds) and SETTLE seconds after
    they have gone."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < args.count + 256:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(args.count + 256, hard), hard))
    pids = process_tree(args.pid)
    before = sum(rss_kib(p) for p in pids)
    request = f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\n\r\n".encode()
    socks = []
    peak = before
    try:
        for _ in range(args.count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            # A small window: what the kernel would buffer for the client stays small, so the
            # server keeps the rest of each answer.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(10)
            s.connect(("127.0.0.1", args.port))
            s.sendall(request)
            socks.append(s)
        end = time.monotonic() + args.hold
        while time.monotonic() < end:
            peak = max(peak, sum(rss_kib(p) for p in process_tree(args.pid)))
            time.sleep(0.25)
        held = sum(rss_kib(p) for p in process_tree(args.pid))
    finally:
        for s in socks:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
    time.sleep(args.settle)
    after = sum(rss_kib(p) for p in process_tree(args.pid))
    print(json.dumps({
        "server": args.server, "round": args.round, "connections": len(socks),
        "rss_before_kib": before, "rss_held_kib": held, "rss_peak_kib": peak,
        "rss_after_kib": after,
        "held_mib": round((peak - before) / 1024, 1),
        "kept_after_mib": round((after - before) / 1024, 1),
        "after_vs_before": round(after / before, 3) if before else None,
    }))


def cmd_waitrate(args):
    """Waits until the rate PDR-COUNT exists, polling every 0.2 s for at most SECONDS; fails
    when it does not appear in time."""
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        try:
            conn = http.client.HTTPConnection("127.0.0.1", args.port, timeout=5)
            conn.request("GET", f"/admin/per-diem-rates/PDR-{args.count}")
            status = conn.getresponse().status
            conn.close()
            if status == 200:
                return
        except OSError:
            pass
        time.sleep(0.2)
    sys.exit(1)


def cmd_fulllist(args):
    """Fetches PATH over and over on one kept-alive connection for SECONDS; prints how many
    listings came back whole and how long each took."""
    deadline = time.monotonic() + args.seconds
    conn = http.client.HTTPConnection("127.0.0.1", args.port, timeout=args.seconds + 30)
    times = []
    size = 0
    while time.monotonic() < deadline:
        t0 = time.monotonic()
        conn.request("GET", args.path)
        resp = conn.getresponse()
        body = resp.read()
        if resp.status != 200:
            sys.exit(f"fulllist: status {resp.status}")
        times.append(time.monotonic() - t0)
        size = len(body)
    conn.close()
    print(json.dumps({"listings": len(times), "bytes": size,
                      "seconds_median": round(med(times), 3) if times else None,
                      "seconds_max": round(max(times), 3) if times else None}))


# ---------------------------------------------------------------------------------------------
# the PostgreSQL section: one row per measurement, from wrk's, pgbench's or pg_load's output


def parse_pgbench(text):
    """tps, transactions, failures and mean latency from pgbench's report."""
    def grab(pattern, cast=float):
        m = re.search(pattern, text, re.M)
        return cast(m.group(1)) if m else None
    tps = grab(r"^tps = ([0-9.]+) \(without initial connection time\)")
    if tps is None:
        raise ValueError("no tps line in pgbench's output")
    # A client that meets an error other than a serialisation failure or a deadlock stops,
    # and pgbench says the run was aborted: one more error beside the failed transactions.
    aborted = 1 if re.search(r"Run was aborted", text) else 0
    return {
        "requests": grab(r"^number of transactions actually processed: (\d+)", int),
        "seconds": grab(r"^duration: (\d+) s", float),
        "rps": tps,
        "latency_avg_ms": grab(r"^latency average = ([0-9.]+) ms"),
        "errors_total": (grab(r"^number of failed transactions: (\d+)", int) or 0) + aborted,
        "p50_ms": None, "p99_ms": None, "max_ms": None,
    }


def parse_pgload(text):
    m = re.search(r"^op=\S+ .*seconds=([0-9.]+) ok=(\d+) failed=(\d+) tps=([0-9.]+)", text, re.M)
    if not m:
        raise ValueError("no result line in pg_load's output")
    return {"requests": int(m.group(2)), "seconds": float(m.group(1)), "rps": float(m.group(4)),
            "errors_total": int(m.group(3)), "latency_avg_ms": None,
            "p50_ms": None, "p99_ms": None, "max_ms": None}


def parse_wrk(text):
    lines = [l for l in text.splitlines() if l.startswith("BENCH ")]
    if not lines:
        raise ValueError("no BENCH line in wrk's output")
    r = json.loads(lines[-1][len("BENCH "):])
    r["latency_avg_ms"] = None
    return r


def cmd_pgrow(args):
    """One JSON line of the PostgreSQL section from a load generator's log; fails when the log
    holds no result. Errors are counted in the row, as bench/run's own rows do."""
    with open(args.log) as f:
        text = f.read()
    try:
        r = {"wrk": parse_wrk, "pgbench": parse_pgbench, "pgload": parse_pgload}[args.kind](text)
    except ValueError as e:
        sys.exit(f"pgrow: {args.scenario} on {args.server}: {e}")
    row = {"scenario": args.scenario, "server": args.server, "round": args.round,
           "server_cpu_s": args.server_cpu, "db_cpu_s": args.db_cpu,
           "steal_percent": args.steal, "others_on_db_cpus": args.others_db,
           "others_on_server_cpus": args.others_server}
    row.update(r)
    print(json.dumps(row))


# ---------------------------------------------------------------------------------------------
# summary

def read_goals(path=os.path.join(os.path.dirname(os.path.abspath(__file__)), "goals.tsv")):
    """bench/goals.tsv: key -> {"op", "value", "unit", "what"}, in the file's order."""
    goals = {}
    with open(path) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            key, op, value, unit, what = line.rstrip("\n").split("\t")
            assert op in (">=", "<="), line
            goals[key] = {"op": op, "value": float(value), "text": value, "unit": unit,
                          "what": what}
    return goals


GOALS = read_goals()


def goal_met(key, measured):
    """Whether `measured` meets the goal `key`; None when nothing was measured."""
    if measured is None:
        return None
    g = GOALS[key]
    return measured >= g["value"] if g["op"] == ">=" else measured <= g["value"]


def goal_text(key):
    """The goal as the tables print it, in its own unit: ">= 0.80x", "<= 1.50 KiB"."""
    g = GOALS[key]
    v = g["text"]
    return f"{g['op']} {v}x" if g["unit"] == "x" else f"{g['op']} {v} {g['unit']}"


def goals_markdown():
    rows = ["| goal | what |", "|---|---|"]
    for key, g in GOALS.items():
        rows.append(f"| {goal_text(key).replace('>=', '≥').replace('<=', '≤')} | {g['what']} |")
    return "\n".join(rows) + "\n"


def cmd_goals(args):
    """The goals as a Markdown table, as README.md shows them; with --check FILE, whether FILE
    holds that table as printed."""
    table = goals_markdown()
    if not args.check:
        print(table, end="")
        return
    with open(args.check, encoding="utf-8") as f:
        if table not in f.read():
            sys.exit(f"{args.check} does not hold the table of bench/goals.tsv as "
                     f"`bench/loadtool.py goals` prints it:\n{table}")


SCENARIOS = [
    # name, title; the goal of the same key (tarvex/nginx, or create/detail for create)
    ("detail", "detail GET keep-alive"),
    ("list100", "list of 100 keep-alive"),
    ("list10k", "list of 10,000 keep-alive"),
    ("close", "detail, new connection each"),
    ("create", "create keep-alive"),
    ("list100x4", "list of 100, 4 CPUs"),
    ("list10kx4", "list of 10,000, 4 CPUs"),
]
# Four CPUs against two: tarvex's requests/s on four over those on two, per list.
SCALING = [("list100", "list100x4"), ("list10k", "list10kx4")]
CHART_LABELS = {
    "detail": "detail GET\\nkeep-alive",
    "list100": "list of 100\\nkeep-alive",
    "list10k": "list of\\n10,000",
    "close": "detail, new\\nconn each",
    "create": "create\\nkeep-alive",
    "list100x4": "list of 100\\n4 CPUs",
    "list10kx4": "list of\\n10,000, 4 CPUs",
}


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def side(rounds):
    if not rounds:
        return None
    return {
        "rounds": rounds,
        "rps_median": med([r["rps"] for r in rounds]),
        "p50_ms_median": med([r["p50_ms"] for r in rounds]),
        "p99_ms_median": med([r["p99_ms"] for r in rounds]),
        "errors": sum(r["errors_total"] for r in rounds),
        "max_ms_median": med([r.get("max_ms") for r in rounds]),
        "cpu_us_per_request_median": med([
            1e6 * r["server_cpu_s"] / r["requests"]
            for r in rounds if r.get("server_cpu_s") and r["requests"]]),
    }


def fmt_num(v, digits=0):
    if v is None:
        return "-"
    return f"{v:,.{digits}f}"


def fmt_ratio(v):
    return "-" if v is None else f"{v:.2f}x"


def idle_n_label(idle):
    rounds = idle.get("tarvex", idle.get("nginx", {})).get("rounds", [])
    n = rounds[0]["connections"] if rounds else 0
    return f"{n:,} idle\\nkeep-alive"

# The PostgreSQL section: name, title, the pgbench counterpart, the key of its goal.
PG_SCENARIOS = [
    ("detail", "detail GET", "pgbench -S -M prepared", "pg_detail"),
    ("create", "create", "pgbench, the create function", "pg_create"),
    ("list100", "list of 100, one country", None, None),
]
# Who ran each row: tarvex over HTTP on the database, pgbench on the same database, tarvex over
# HTTP with the in-memory store, the database store called in-process (pg_load, no HTTP), and
# pgbench with as many connections as tarvex's pools hold.
PG_SERVERS = ["tarvex-pg", "pgbench", "tarvex-memory", "store-pg", "pgbench-pool"]


def pg_side(rounds):
    s = side(rounds)
    if s is None:
        return None
    s["latency_avg_ms_median"] = med([r.get("latency_avg_ms") for r in rounds])
    s["db_cpu_us_per_request_median"] = med([
        1e6 * r["db_cpu_s"] / r["requests"]
        for r in rounds if r.get("db_cpu_s") is not None and r["requests"]])
    s["steal_percent_max"] = max((r.get("steal_percent") or 0) for r in rounds)
    # The share of the database's and of the server's CPUs that others took during the runs:
    # the CPUs' busy time less that of the database (and of the tarvex under load).
    s["others_on_db_cpus_median"] = med([r.get("others_on_db_cpus") for r in rounds])
    s["others_on_server_cpus_median"] = med([r.get("others_on_server_cpus") for r in rounds])
    return s


def pg_summary(rows, meta):
    out = {k: meta[k] for k in ("database_cpus", "server_cpus", "client_cpus", "connections",
                                "cpus_shared", "database", "tarvex_io_threads",
                                "tarvex_connections_at_most") if k in meta}
    scenarios = []
    for name, title, counterpart, goal in PG_SCENARIOS:
        by = {srv: pg_side([r for r in rows if r["scenario"] == name and r["server"] == srv])
              for srv in PG_SERVERS}
        if all(v is None for v in by.values()):
            continue
        t, b, m = by["tarvex-pg"], by["pgbench"], by["tarvex-memory"]
        s = {"name": name, "title": title, "counterpart": counterpart,
             "goal": goal_text(goal) if goal else None}
        s.update(by)
        s["ratio"] = t["rps_median"] / b["rps_median"] if t and b else None
        # Each round's tarvex run beside the pgbench run right after it: drift of the machine
        # between rounds cancels out.
        if t and b:
            pb = {r["round"]: r["rps"] for r in b["rounds"]}
            s["round_ratios"] = [r["rps"] / pb[r["round"]] for r in t["rounds"]
                                 if pb.get(r["round"])]
            s["round_ratio_median"] = med(s["round_ratios"])
        s["of_memory"] = t["rps_median"] / m["rps_median"] if t and m else None
        s["target_met"] = goal_met(goal, s["ratio"]) if goal else None
        scenarios.append(s)
    out["scenarios"] = scenarios
    return out


def print_pg(pg):
    print(f"PostgreSQL backend: database on CPUs {pg.get('database_cpus')}, tarvex on "
          f"{pg.get('server_cpus')}, load on {pg.get('client_cpus')}, "
          f"{pg.get('connections')} client connections each")
    hdr = (f"{'scenario':<26} {'tarvex pg':>10} {'p99 ms':>7} {'pgbench':>10} {'ratio':>6} "
           f"{'goal':>11} {'memory':>10} {'pg/mem':>6} {'no HTTP':>10}  "
           f"tarvex us/req  db us/req (tarvex/pgbench)  steal")
    print(hdr)
    print("-" * len(hdr))
    for s in pg["scenarios"]:
        t, b, m, n, bp = (s.get(k) or {} for k in PG_SERVERS)
        tgt = s["goal"] or "-"
        tgt += {True: " met", False: " MISSED", None: ""}[s["target_met"]]
        errs = sum((x.get("errors", 0) or 0) for x in (t, b, m, n))
        cpu = fmt_num(t.get("cpu_us_per_request_median"), 1)
        db = (f"{fmt_num(t.get('db_cpu_us_per_request_median'), 1)}/"
              f"{fmt_num(b.get('db_cpu_us_per_request_median'), 1)}")
        steal = max((x.get("steal_percent_max") or 0) for x in (t, b, m, n))
        others = max((x.get("others_on_db_cpus_median") or 0) for x in (t, b))
        # Loopback traffic charged to tarvex's own system time makes this read low, below zero
        # on an idle machine: nobody else can have taken less than nothing.
        others_srv = max(0.0, t.get("others_on_server_cpus_median") or 0)
        print(f"{s['title']:<26} {fmt_num(t.get('rps_median')):>10} "
              f"{fmt_num(t.get('p99_ms_median'), 2):>7} {fmt_num(b.get('rps_median')):>10} "
              f"{fmt_ratio(s['ratio']):>6} {tgt:>11} {fmt_num(m.get('rps_median')):>10} "
              f"{fmt_ratio(s['of_memory']):>6} {fmt_num(n.get('rps_median')):>10}  "
              f"{cpu:>13}  {db:>26}  {steal:.1f} %" + (f"  [{errs} errors]" if errs else ""))
        if s.get("round_ratios"):
            print(f"{'':<26} round by round: "
                  + ", ".join(f"{x:.2f}x" for x in s["round_ratios"])
                  + f" (median {fmt_ratio(s['round_ratio_median'])}); others took up to"
                  f" {100 * others:.0f} % of the database's CPUs, {100 * others_srv:.0f} % of"
                  f" tarvex's")
        if bp.get("rps_median"):
            print(f"{'':<26} pgbench with {pg.get('tarvex_connections_at_most')} connections"
                  f" (tarvex's pools): {fmt_num(bp['rps_median'])} tps;"
                  f" tarvex {fmt_ratio(t.get('rps_median', 0) / bp['rps_median'])} of it")


def cmd_summarise(args):
    rows = []
    with open(args.runs) as f:
        for line in f:
            if line.strip():
                rows.append(json.loads(line))
    idle_rows = []
    if os.path.exists(args.idle):
        with open(args.idle) as f:
            for line in f:
                if line.strip():
                    idle_rows.append(json.loads(line))
    meta = json.loads(args.meta)

    scenarios = []
    by = {}
    for name, title in SCENARIOS:
        t = side([r for r in rows if r["scenario"] == name and r["server"] == "tarvex"])
        n = side([r for r in rows if r["scenario"] == name and r["server"] == "nginx"])
        if t is None and n is None:
            continue
        s = {"name": name, "title": title, "tarvex": t, "nginx": n}
        if name == "create":
            base = by.get("detail", {}).get("tarvex")
            s["ratio_basis"] = "tarvex detail GET keep-alive"
            s["ratio"] = (t["rps_median"] / base["rps_median"]) if t and base else None
        else:
            s["ratio_basis"] = "nginx"
            s["ratio"] = (t["rps_median"] / n["rps_median"]) if t and n else None
            if t and n and t["p99_ms_median"] and n["p99_ms_median"]:
                s["p99_ratio"] = t["p99_ms_median"] / n["p99_ms_median"]
            if t and n and t["cpu_us_per_request_median"] and n["cpu_us_per_request_median"]:
                s["cpu_ratio"] = t["cpu_us_per_request_median"] / n["cpu_us_per_request_median"]
        s["goal"] = goal_text(name)
        s["target_met"] = goal_met(name, s["ratio"])
        scenarios.append(s)
        by[name] = s

    idle = {}
    for server in ("tarvex", "nginx"):
        rs = [r for r in idle_rows if r["server"] == server]
        if rs:
            idle[server] = {
                "rounds": rs,
                "kib_per_connection_median": med([r["kib_per_connection"] for r in rs]),
            }
    if "tarvex" in idle:
        idle["goal"] = goal_text("idle")
        idle["target_met"] = goal_met("idle", idle["tarvex"]["kib_per_connection_median"])
    if "tarvex" in idle and "nginx" in idle and idle["nginx"]["kib_per_connection_median"]:
        idle["ratio"] = (idle["tarvex"]["kib_per_connection_median"] /
                         idle["nginx"]["kib_per_connection_median"])

    detail = by.get("detail")
    p99 = None
    if detail and detail.get("p99_ratio") is not None:
        p99 = {"scenario": "detail", "ratio": detail["p99_ratio"], "goal": goal_text("detail_p99"),
               "target_met": goal_met("detail_p99", detail["p99_ratio"])}
    # The cost of counting: the detail GET's CPU per request with -metrics over that without.
    metrics_cost = None
    with_metrics = side([r for r in rows if r["scenario"] == "metrics" and r["server"] == "tarvex"])
    if detail and detail.get("tarvex") and with_metrics:
        on = with_metrics["cpu_us_per_request_median"]
        off = detail["tarvex"]["cpu_us_per_request_median"]
        if on and off:
            metrics_cost = {"with": with_metrics, "cpu_ratio": on / off,
                            "goal": goal_text("metrics_cpu"),
                            "target_met": goal_met("metrics_cpu", on / off)}

    scaling = []
    for two, four in SCALING:
        a, b = by.get(two, {}).get("tarvex"), by.get(four, {}).get("tarvex")
        na, nb = by.get(two, {}).get("nginx"), by.get(four, {}).get("nginx")
        if a and b:
            scaling.append({"list": two, "tarvex": b["rps_median"] / a["rps_median"],
                            "nginx": (nb["rps_median"] / na["rps_median"]) if na and nb else None,
                            "goal": goal_text("scaling"),
                            "target_met": goal_met("scaling", b["rps_median"] / a["rps_median"])})

    def lines(path):
        if not path or not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(l) for l in f if l.strip()]

    growth_rows = lines(args.growth)
    growth = {}
    for r in growth_rows:
        growth.update(r)
    g = side([r for r in rows if r["scenario"] == "growth"])
    if g:
        growth["create"] = g
        base = by.get("detail", {}).get("tarvex")
        if base:
            growth["ratio_of_detail"] = g["rps_median"] / base["rps_median"]
    for name in ("fulllist-alone", "fulllist-busy"):
        x = side([r for r in rows if r["scenario"] == name])
        if x:
            growth[name] = x
    stalled = lines(args.stalled)

    result = dict(meta)
    result["scenarios"] = scenarios
    result["scaling"] = scaling
    result["growth"] = growth
    result["stalled"] = stalled
    result["idle"] = idle
    result["p99_target"] = p99
    result["metrics_cost"] = metrics_cost
    pg_rows = lines(args.pg)
    if pg_rows:
        result["pg"] = pg_summary(pg_rows, json.loads(args.pg_meta or "{}"))
    with open(args.json, "w") as f:
        json.dump(result, f, indent=2)
        f.write("\n")

    # Table.
    hdr = (f"{'scenario':<30} {'tarvex req/s':>13} {'p99 ms':>8} {'nginx req/s':>13} "
           f"{'p99 ms':>8} {'ratio':>7} {'goal':>9}  cpu us/req (tarvex/nginx)")
    if scenarios:
        print(hdr)
        print("-" * len(hdr))
    for s in scenarios:
        t, n = s["tarvex"] or {}, s["nginx"] or {}
        tgt = s["goal"]
        mark = {True: " met", False: " MISSED", None: ""}[s["target_met"]]
        note = " (of tarvex detail)" if s["name"] == "create" else ""
        errs = (t.get("errors", 0) or 0) + (n.get("errors", 0) or 0)
        err = f"  [{errs} errors]" if errs else ""
        cpu = ""
        if t.get("cpu_us_per_request_median"):
            cpu = f"  {t['cpu_us_per_request_median']:.1f}"
            if n.get("cpu_us_per_request_median"):
                cpu += f"/{n['cpu_us_per_request_median']:.1f} = {fmt_ratio(s.get('cpu_ratio'))}"
        print(f"{s['title']:<30} {fmt_num(t.get('rps_median')):>13} "
              f"{fmt_num(t.get('p99_ms_median'), 2):>8} {fmt_num(n.get('rps_median')):>13} "
              f"{fmt_num(n.get('p99_ms_median'), 2):>8} {fmt_ratio(s['ratio']):>7} "
              f"{tgt:>9}{mark}{note}{err}{cpu}")
        if s["name"] == "detail" and s.get("cpu_ratio") is not None:
            mark = "met" if goal_met("detail_cpu", s["cpu_ratio"]) else "MISSED"
            print(f"{'detail CPU/request, tarvex/nginx':<30} {fmt_ratio(s['cpu_ratio']):>13}"
                  f"  goal {goal_text('detail_cpu')} {mark}")
    for sc in scaling:
        print(f"{sc['list'] + ', 4 CPUs / 2 CPUs':<30} {fmt_ratio(sc['tarvex']):>13} {'':>8} "
              f"{fmt_ratio(sc['nginx']):>13} {'':>8} {'':>7} {sc['goal']:>9}"
              f" {'met' if sc['target_met'] else 'MISSED'}")
    if metrics_cost:
        m = metrics_cost
        print(f"{'detail GET with -metrics':<30} {fmt_num(m['with']['rps_median']):>13} "
              f"{fmt_num(m['with']['p99_ms_median'], 2):>8}  CPU/request"
              f" {m['with']['cpu_us_per_request_median']:.2f} us, {fmt_ratio(m['cpu_ratio'])} of"
              f" without; goal {m['goal']} {'met' if m['target_met'] else 'MISSED'}")
    if growth.get("create"):
        c = growth["create"]
        print(f"{'create, store 0 to ' + format(growth.get('rates', 0), ','):<30} "
              f"{fmt_num(c['rps_median']):>13} {fmt_num(c['p99_ms_median'], 2):>8}"
              f"  max {fmt_num(c['max_ms_median'], 1)} ms, {fmt_ratio(growth.get('ratio_of_detail'))} of detail"
              f" (goal p99 {goal_text('growth_p99')}, max {goal_text('growth_max')},"
              f" {goal_text('growth_ratio')})")
    if growth.get("bytes_per_rate"):
        print(f"{'memory per stored rate':<30} {growth['bytes_per_rate']:>11.0f} B  (goal {goal_text('bytes_per_rate')})")
    if growth.get("fulllist-busy"):
        a, b = growth.get("fulllist-alone", {}), growth["fulllist-busy"]
        print(f"{'detail while listing all':<30} {fmt_num(b['rps_median']):>13} {fmt_num(b['p99_ms_median'], 2):>8}"
              f"  max {fmt_num(b['max_ms_median'], 1)} ms; alone p99 {fmt_num(a.get('p99_ms_median'), 2)} ms;"
              f" {growth.get('listings')} listings of {fmt_num(growth.get('bytes'))} B,"
              f" median {growth.get('seconds_median')} s (goal p99 {goal_text('fulllist_p99')})")
    for r in stalled:
        print(f"{str(r['connections']) + ' stalled readers, ' + r['server']:<30} "
              f"+{r['held_mib']:>9.1f} MiB held, +{r['kept_after_mib']:.1f} MiB after they left"
              f" ({r['after_vs_before']:.2f}x of before; goal {goal_text('stalled_held')} held,"
              f" {goal_text('stalled_after')})")
    if p99:
        mark = "met" if p99["target_met"] else "MISSED"
        print(f"{'p99 detail, tarvex/nginx':<30} {fmt_ratio(p99['ratio']):>13}"
              f"  goal {p99['goal']} {mark}")
    if idle:
        t = idle.get("tarvex", {}).get("kib_per_connection_median")
        n = idle.get("nginx", {}).get("kib_per_connection_median")
        line = (f"{'idle keep-alive, KiB/conn':<30} {fmt_num(t, 2):>13} {'':>8} "
                f"{fmt_num(n, 2):>13} {'':>8} {fmt_ratio(idle.get('ratio')):>7}")
        if "target_met" in idle:
            # The goal is in KiB per connection, not the ratio beside it.
            line += f"  goal {idle['goal']} per connection {'met' if idle['target_met'] else 'MISSED'}"
        print(line)
        for server in ("tarvex", "nginx"):
            for r in idle.get(server, {}).get("rounds", []):
                if r["closed_by_server"] or set(r["statuses"]) != {"200"}:
                    print(f"  note: {server} idle round {r['round']}: statuses {r['statuses']}, "
                          f"{r['closed_by_server']} closed by the server")

    if "pg" in result:
        if scenarios or idle:
            print()
        print_pg(result["pg"])

    # Chart data: one line per scenario; '-' where a side has no value.
    def v(x, scale=1.0):
        return "-" if x is None else f"{x * scale:.6g}"

    with open(args.dat, "w") as f:
        f.write("# label tarvex_rps nginx_rps tarvex_p99_ms nginx_p99_ms ratio ratio_text\n")
        for s in scenarios:
            t, n = s["tarvex"] or {}, s["nginx"] or {}
            label = CHART_LABELS[s["name"]]
            text = fmt_ratio(s["ratio"])
            if s["name"] == "create" and s["ratio"] is not None:
                text += "\\nof detail"
            f.write(f"\"{label}\" {v(t.get('rps_median'))} {v(n.get('rps_median'))} "
                    f"{v(t.get('p99_ms_median'))} {v(n.get('p99_ms_median'))} {v(s['ratio'])} "
                    f"\"{text}\"\n")
        f.write("\n\n")
        t = idle.get("tarvex", {}).get("kib_per_connection_median")
        n = idle.get("nginx", {}).get("kib_per_connection_median")
        ratio = idle.get("ratio")
        f.write(f"\"{idle_n_label(idle)}\" {v(t)} {v(n)} - - {v(ratio)} \"{fmt_ratio(ratio)}\"\n")


# ---------------------------------------------------------------------------------------------


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    cp = sub.add_parser("cpus")
    cp.add_argument("--servers", type=int, default=2)
    cp.add_argument("--database", action="store_true")
    cp.set_defaults(fn=cmd_cpus)
    ct = sub.add_parser("cputime")
    ct.add_argument("pid", type=int)
    ct.add_argument("--reaped", action="store_true")
    ct.set_defaults(fn=cmd_cputime)
    sn = sub.add_parser("snap")
    sn.add_argument("--db", type=int, required=True)
    sn.add_argument("--server", type=int)
    sn.add_argument("--db-cpus", required=True)
    sn.add_argument("--server-cpus", required=True)
    sn.set_defaults(fn=cmd_snap)
    rs = sub.add_parser("rss")
    rs.add_argument("pid", type=int)
    rs.set_defaults(fn=cmd_rss)
    st = sub.add_parser("stalled")
    st.add_argument("port", type=int)
    st.add_argument("pid", type=int)
    st.add_argument("count", type=int)
    st.add_argument("--path", default="/admin/per-diem-rates/")
    st.add_argument("--hold", type=float, default=5)
    st.add_argument("--settle", type=float, default=3)
    st.add_argument("--server", default="")
    st.add_argument("--round", type=int, default=0)
    st.set_defaults(fn=cmd_stalled)
    wr = sub.add_parser("waitrate")
    wr.add_argument("port", type=int)
    wr.add_argument("count", type=int)
    wr.add_argument("seconds", type=float)
    wr.set_defaults(fn=cmd_waitrate)
    fl = sub.add_parser("fulllist")
    fl.add_argument("port", type=int)
    fl.add_argument("seconds", type=float)
    fl.add_argument("--path", default="/admin/per-diem-rates/")
    fl.set_defaults(fn=cmd_fulllist)
    fp = sub.add_parser("freeport")
    fp.add_argument("count", type=int, nargs="?", default=1)
    fp.set_defaults(fn=cmd_freeport)
    sp = sub.add_parser("seed")
    sp.add_argument("port", type=int)
    sp.add_argument("count", type=int)
    sp.add_argument("--prefix", default="Stadt")
    sp.add_argument("--country")
    sp.add_argument("--timeout", type=float, default=120)
    sp.set_defaults(fn=cmd_seed)
    fx = sub.add_parser("fixtures")
    fx.add_argument("dir")
    fx.add_argument("count", type=int)
    fx.set_defaults(fn=cmd_fixtures)
    pr = sub.add_parser("pgrow")
    pr.add_argument("kind", choices=["wrk", "pgbench", "pgload"])
    pr.add_argument("log")
    pr.add_argument("--scenario", required=True)
    pr.add_argument("--server", required=True)
    pr.add_argument("--round", type=int, required=True)
    pr.add_argument("--server-cpu", type=float)
    pr.add_argument("--db-cpu", type=float)
    pr.add_argument("--steal", type=float)
    pr.add_argument("--others-db", type=float,
                    help="share of the database's CPUs that others took during the run")
    pr.add_argument("--others-server", type=float,
                    help="share of the server's CPUs that others took during the run")
    pr.set_defaults(fn=cmd_pgrow)
    ip = sub.add_parser("idle")
    ip.add_argument("port", type=int)
    ip.add_argument("pid", type=int)
    ip.add_argument("count", type=int)
    ip.add_argument("--path", default="/admin/per-diem-rates/PDR-1")
    ip.add_argument("--settle", type=float, default=1.0)
    ip.add_argument("--timeout", type=float, default=60)
    ip.add_argument("--server", default="")
    ip.add_argument("--round", type=int, default=0)
    ip.set_defaults(fn=cmd_idle)
    gl = sub.add_parser("goals")
    gl.add_argument("--check", metavar="FILE", help="fail unless FILE holds the table")
    gl.set_defaults(fn=cmd_goals)
    sm = sub.add_parser("summarise")
    sm.add_argument("--runs", required=True)
    sm.add_argument("--idle", required=True)
    sm.add_argument("--meta", required=True)
    sm.add_argument("--json", required=True)
    sm.add_argument("--dat", required=True)
    sm.add_argument("--growth")
    sm.add_argument("--stalled")
    sm.add_argument("--pg", help="rows of the PostgreSQL section (JSON lines)")
    sm.add_argument("--pg-meta", help="its set-up (JSON)")
    sm.set_defaults(fn=cmd_summarise)
    args = p.parse_args()
    args.fn(args)


if __name__ == "__main__":
    main()
