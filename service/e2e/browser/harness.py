"""The browser test harness: tarvex, a throwaway PostgreSQL cluster, a second web server and a
headless chromium, each started for a test and stopped with it.

    from harness import Browser, HostileOrigin, Postgres, Tarvex, require_chromium

    require_chromium()                        # exits 77 (ctest's skip) when chromium is absent
    with Postgres() as pg, Tarvex(BINARY, store="postgres", conninfo=pg.conninfo) as t, \
            HostileOrigin({"/": b"<html>...</html>"}) as evil, \
            Browser(out_dir, map_hosts=["evil.test"]) as b:
        b.driver.get(evil.url("/", host="evil.test"))
        b.screenshot("evil-page")             # out_dir/evil-page.png
        status, headers, body = t.request("GET", "/admin/per-diem-rates/")

- `Tarvex(binary, store="memory", conninfo=None, args=())`: the binary on a free port of
  127.0.0.1 (`.port`, `.url(path, host=None)`), its standard output and error kept in
  `.stdout()` / `.stderr()`. `.request(method, path, body=None, headers=None)` speaks to it
  directly (no Origin, no Sec-Fetch-*, as curl does) and returns (status, headers, body bytes).
- `Postgres()`: a cluster of its own in /tmp, on a Unix socket only, trust authentication, as
  nobody when the test runs as root; `.conninfo` names its database "tarvex".
- `HostileOrigin(pages)`: a loopback HTTP server answering GET of each path in `pages` (path ->
  bytes of an HTML page) and recording every request it gets (`.requests`); `.url(path, host)`.
- `Browser(out_dir, map_hosts=())`: headless chromium through chromedriver with a fresh profile;
  every name in `map_hosts` resolves to 127.0.0.1 (--host-resolver-rules). `.driver` is the
  selenium WebDriver; `.screenshot(name)` saves out_dir/name.png and returns its path.
- `free_port()`, `wait_until(predicate, seconds)`.

Every wait is bounded, and only processes started here are ever signalled, by their own handle.
"""

import http.client
import http.server
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests
NOBODY = 65534


def require_chromium():
    """Ends the test as skipped, with the reason, when the browser cannot be driven."""
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    if missing:
        print("SKIP: no browser to drive (missing " + ", ".join(missing) +
              "); scripts/setup-deps installs chromium, chromium-driver and python3-selenium")
        sys.exit(SKIP)


def free_port():
    """A port on 127.0.0.1 that nothing listened on a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, seconds):
    """Polls `predicate` until it is true or `seconds` have passed; returns its last value."""
    until = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() > until:
            return value
        time.sleep(0.02)


def _accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class Tarvex:
    def __init__(self, binary, store="memory", conninfo=None, args=()):
        self.binary = binary
        self.argv = [binary, "-store", store]
        if conninfo is not None:
            self.argv += ["-postgres", conninfo]
        self.argv += list(args)
        self.port = 0
        self.proc = None
        self.logs = tempfile.TemporaryDirectory(prefix="tarvex-browser-")

    def __enter__(self):
        self.port = free_port()
        argv = self.argv + ["-listen", "127.0.0.1:%d" % self.port]
        self._out = open(os.path.join(self.logs.name, "stdout"), "wb")
        self._err = open(os.path.join(self.logs.name, "stderr"), "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self._out,
                                     stderr=self._err)
        if not wait_until(lambda: self.proc.poll() is not None or _accepts(self.port), 15) or \
                self.proc.poll() is not None:
            raise RuntimeError("tarvex did not start: " + self.stderr())
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()
        self._err.close()
        self.logs.cleanup()

    def url(self, path, host=None):
        return "http://%s:%d%s" % (host or "127.0.0.1", self.port, path)

    def _read(self, name):
        with open(os.path.join(self.logs.name, name), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stdout(self):
        return self._read("stdout")

    def stderr(self):
        return self._read("stderr")

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            conn.close()


class Postgres:
    def __init__(self):
        self.bin = next((b for b in ("/usr/lib/postgresql/15/bin", "/usr/lib/postgresql/16/bin")
                         if os.access(b + "/initdb", os.X_OK)), None)
        if self.bin is None:
            raise RuntimeError("no PostgreSQL server under /usr/lib/postgresql")
        self.dir = None
        self.conninfo = None

    def _run(self, argv, log):
        as_nobody = os.geteuid() == 0

        def drop():
            if as_nobody:
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)

        with open(os.path.join(self.dir, log), "ab") as out:
            subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                           preexec_fn=drop, check=True, timeout=60)

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="tarvex-pg-browser-")
        if os.geteuid() == 0:
            os.chown(self.dir, NOBODY, NOBODY)
        data = os.path.join(self.dir, "data")
        self._run([self.bin + "/initdb", "-D", data, "-U", "tarvex", "-A", "trust", "-E", "UTF8",
                   "--locale=C", "--no-sync", "--no-instructions"], "initdb.log")
        self._run([self.bin + "/pg_ctl", "-D", data, "-l", os.path.join(self.dir, "server.log"),
                   "-w", "-s", "-o", "-k %s -c listen_addresses= -c fsync=off" % self.dir,
                   "start"], "pg_ctl.log")
        self._run([self.bin + "/createdb", "-h", self.dir, "-U", "tarvex", "tarvex"], "pg_ctl.log")
        self.conninfo = "host=%s user=tarvex dbname=tarvex" % self.dir
        return self

    def __exit__(self, *exc):
        try:
            self._run([self.bin + "/pg_ctl", "-D", os.path.join(self.dir, "data"), "-m",
                       "immediate", "-w", "-s", "stop"], "pg_ctl.log")
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


class HostileOrigin:
    def __init__(self, pages):
        self.pages = dict(pages)
        self.requests = []  # (method, path, headers) of every request, in order
        self.port = 0

    def __enter__(self):
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _answer(self):
                origin.requests.append((self.command, self.path, dict(self.headers)))
                page = origin.pages.get(self.path.split("?")[0])
                if page is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            do_GET = do_POST = _answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)

    def url(self, path, host="127.0.0.1"):
        return "http://%s:%d%s" % (host, self.port, path)


class Browser:
    def __init__(self, out_dir, map_hosts=()):
        self.out_dir = out_dir
        self.map_hosts = list(map_hosts)
        self.driver = None
        self.profile = None

    def __enter__(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        os.makedirs(self.out_dir, exist_ok=True)
        self.profile = tempfile.mkdtemp(prefix="tarvex-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--user-data-dir=" + self.profile,
                     "--window-size=1000,700"):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        if self.map_hosts:
            rules = ", ".join("MAP %s 127.0.0.1" % h for h in self.map_hosts)
            options.add_argument("--host-resolver-rules=" + rules)
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.driver.set_page_load_timeout(15)
        self.driver.set_script_timeout(15)
        return self

    def __exit__(self, *exc):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def screenshot(self, name):
        path = os.path.join(self.out_dir, name + ".png")
        self.driver.save_screenshot(path)
        return path
