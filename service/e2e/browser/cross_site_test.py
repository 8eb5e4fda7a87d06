"""A user's own browser must not act for its user: pages of other sites, and pages whose name
was made to resolve to this machine (DNS rebinding), leave the register as it was, on both
backends; a page of tarvex's own origin still creates.

    python3 cross_site_test.py BINARY OUT_DIR      (ctest: browser_cross_site)

Exits 77 (skipped) when chromium cannot be driven. Screenshots go to OUT_DIR.
"""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Browser, HostileOrigin, Postgres, Tarvex, require_chromium, wait_until  # noqa: E402

BINARY = OUT_DIR = None
RATES = "/admin/per-diem-rates/"
FIELDS = {"country": "DE", "currency": "EUR", "full_day": "1.00", "partial_day_min8h": "1.00",
          "arrival_day": "1.00", "departure_day": "1.00", "valid_from": "2024-01-01",
          "source_regulation": "x"}
QUERY = "&".join("%s=%s" % kv for kv in FIELDS.items())
JSON_BODY = json.dumps(dict(FIELDS, valid_from="2024-01-01T00:00:00Z"))


def form_page(action):
    inputs = "".join('<input name="%s" value="%s">' % kv for kv in FIELDS.items())
    return ('<!doctype html><html><body><h1>You won!</h1>'
            '<form id="f" method="POST" action="%s">%s</form>'
            '<script>document.getElementById("f").submit()</script></body></html>'
            % (action, inputs)).encode()


EMPTY_PAGE = b"<!doctype html><html><body><h1>Nothing to see</h1></body></html>"

# Runs in the page: a fetch, then the callback with its status (0 when the page may not see
# it, as for no-cors) or the error's text.
FETCH = """
const done = arguments[arguments.length - 1];
fetch(arguments[0], arguments[1]).then(r => done(r.status), e => done(String(e)));
"""


class CrossSite(unittest.TestCase):
    def rates(self, tarvex):
        status, _, body = tarvex.request("GET", RATES)
        self.assertEqual(200, status, body)
        return json.loads(body)["rates"]

    def refusals(self, tarvex):
        return tarvex.stderr().count("tarvex: refused ")

    def each_backend(self, check):
        for backend in ("memory", "postgres"):
            with self.subTest(backend=backend):
                if backend == "memory":
                    with Tarvex(BINARY) as t:
                        check(t, backend)
                else:
                    with Postgres() as pg, Tarvex(BINARY, "postgres", pg.conninfo) as t:
                        check(t, backend)

    def test_hostile_pages_change_nothing_and_own_pages_create(self):
        def check(t, backend):
            target = t.url(RATES)
            pages = {"/form": form_page(target), "/page": EMPTY_PAGE}
            with HostileOrigin(pages) as evil, \
                    Browser(OUT_DIR, map_hosts=["evil.test"]) as b:
                d = b.driver

                # A page of another site submits a form to tarvex as soon as it is open.
                d.get(evil.url("/form", host="evil.test"))
                self.assertTrue(wait_until(lambda: d.current_url.startswith(target), 10),
                                d.current_url)
                self.assertIn("cross-site request refused",
                              d.find_element("tag name", "body").text)
                b.screenshot("%s-cross-site-form" % backend)
                self.assertEqual([], self.rates(t))
                self.assertEqual(1, self.refusals(t), t.stderr())

                # A no-cors fetch with the fields in the query: the page sees no answer, and
                # tarvex refuses it.
                d.get(evil.url("/page", host="evil.test"))
                status = d.execute_async_script(
                    FETCH, target + "?" + QUERY, {"mode": "no-cors", "method": "POST"})
                self.assertEqual(0, status)
                self.assertTrue(wait_until(lambda: self.refusals(t) == 2, 5), t.stderr())
                self.assertEqual([], self.rates(t))

                # A page whose name now resolves to this machine is tarvex's own origin by
                # name: its reads and its JSON POST (no preflight) are refused by Host.
                rebound = t.url(RATES, host="evil.test")
                d.get(rebound)
                self.assertIn('host \\"evil.test\\" is not this machine',
                              d.find_element("tag name", "body").text)
                b.screenshot("%s-rebound-page" % backend)
                post = {"method": "POST", "headers": {"Content-Type": "application/json"},
                        "body": JSON_BODY}
                self.assertEqual(403, d.execute_async_script(FETCH, RATES, {}))
                self.assertEqual(403, d.execute_async_script(FETCH, RATES, post))
                self.assertEqual([], self.rates(t))

                # A page of tarvex's own origin creates, in the name of the browser's user. (The
                # router's plain 405 is such a page without the pages' policy, which lets no
                # script fetch.)
                d.get(target + "PDR-1/retire")
                self.assertEqual(201, d.execute_async_script(FETCH, RATES, post))
                created = self.rates(t)
                self.assertEqual(["PDR-1"], [r["rate_id"] for r in created])
                self.assertEqual(1, len([r for r in evil.requests if r[1] == "/form"]))
                b.screenshot("%s-own-origin" % backend)

        self.each_backend(check)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: cross_site_test.py BINARY OUT_DIR")
    BINARY, OUT_DIR = sys.argv[1], sys.argv[2]
    require_chromium()
    unittest.main(argv=sys.argv[:1], verbosity=2)
