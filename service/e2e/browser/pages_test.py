#!/usr/bin/env python3
"""The keepers' pages in a real browser: headless chromium drives tarvex's pages as a keeper
would, against the in-memory store or a throwaway PostgreSQL cluster.

    pages_test.py --binary build/dev/tarvex --store memory|postgres --out build/dev/browser

It opens the list, creates a rate through the form and lands on its page after the 303,
retires it through its form, filters by country and by active only, submits the create form
with a bad amount and with an overlapping range and finds the error and the values it typed,
and sees a value holding <script>, " and & as text. On every page it checks by hand what an
accessibility checker would: a language, one h1 and no skipped heading level, a label for
every input, aria-describedby naming elements that exist, a visible focus ring, and the WCAG AA
contrast of every text against its background, computed from the colours the browser used.
Each page is saved as a PNG under --out/<store>/.
"""

import argparse
import os
import pwd
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Browser, Postgres, Tarvex, require_chromium  # noqa: E402

LIST = "/admin/per-diem-rates/"
HOSTILE = '<script>alert("x")</script> " & §6'


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


# --- what the browser shows -----------------------------------------------------------------

def by_css(d, css):
    from selenium.webdriver.common.by import By
    return d.find_element(By.CSS_SELECTOR, css)


def all_css(d, css):
    from selenium.webdriver.common.by import By
    return d.find_elements(By.CSS_SELECTOR, css)


def status(d):
    """The HTTP status of the page the browser shows."""
    return d.execute_script(
        "return performance.getEntriesByType('navigation')[0].responseStatus")


def field(d, label):
    """The dd of the rate page's dt `label`."""
    from selenium.webdriver.common.by import By
    return d.find_element(By.XPATH, "//dt[normalize-space()='%s']/following-sibling::dd[1]" % label)


def set_date(el, iso):
    """Types an ISO date into a date input as a keeper would (month, day, year in the en-US
    order headless chromium uses) and checks the value it took."""
    year, month, day = iso.split("-")
    el.send_keys(month + day + year)
    check(el.get_attribute("value") == iso,
          "date input %s holds %r after typing %s" % (el.get_attribute("name"),
                                                     el.get_attribute("value"), iso))


def fill(d, values):
    """Types `values` (name -> text) into the empty inputs of a freshly loaded create form."""
    for name, value in values.items():
        if not value:
            continue
        el = by_css(d, "form[method=post] input[name=%s]" % name)
        if el.get_attribute("type") == "date":
            set_date(el, value)
        else:
            el.send_keys(value)


def submit(d, button_text, navigates=True):
    """Clicks the button; when the click sends the form, waits until the next page is there
    (a mark left on the old page's window is gone and the new page has loaded)."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    before = d.current_url
    d.execute_script("window.tarvexOldPage = true")
    d.find_element(By.XPATH, "//button[normalize-space()='%s']" % button_text).click()
    if navigates:
        WebDriverWait(d, 10).until(lambda d: d.execute_script(
            "return window.tarvexOldPage === undefined && document.readyState === 'complete'"))
    return before


def rows(d):
    return [r.find_element("css selector", "th").text for r in all_css(d, "tbody tr")]


# --- accessibility, by hand -----------------------------------------------------------------

# Every element with text of its own: its text, its colour, the first opaque background behind
# it, and its size and weight (large text may have a lower contrast).
TEXTS_JS = r"""
const out = [];
const opaque = (c) => c && c !== 'transparent' && !/rgba\(.*,\s*0\)$/.test(c);
for (const el of document.body.querySelectorAll('*')) {
  const own = [...el.childNodes].some(n => n.nodeType === 3 && n.textContent.trim() !== '');
  const input = (el.tagName === 'INPUT' && el.type !== 'checkbox') || el.tagName === 'BUTTON';
  if (!own && !input) continue;
  const s = getComputedStyle(el);
  if (s.visibility === 'hidden' || s.display === 'none') continue;
  let bg = null;
  for (let e = el; e && !bg; e = e.parentElement) {
    const b = getComputedStyle(e).backgroundColor;
    if (opaque(b)) bg = b;
  }
  out.push({tag: el.tagName, text: (el.value || el.textContent).trim().slice(0, 40),
            color: s.color, bg: bg || 'rgb(255, 255, 255)',
            size: parseFloat(s.fontSize), weight: parseInt(s.fontWeight)});
}
return out;
"""


def rgb(css):
    parts = css[css.index("(") + 1:css.index(")")].split(",")
    return [float(p) for p in parts[:3]]


def luminance(c):
    def lin(v):
        v /= 255.0
        return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4
    r, g, b = (lin(v) for v in c)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((luminance(rgb(a)), luminance(rgb(b))), reverse=True)
    return (la + 0.05) / (lb + 0.05)


# The structure an automated checker reads, gathered in one call: headings, inputs with their
# labels and described-by targets, forms' described-by targets, buttons' and links' texts, and
# the focus ring of everything a keyboard reaches.
STRUCTURE_JS = r"""
const text = (e) => (e ? e.textContent.trim() : '');
const shown = (css) => [...document.querySelectorAll(css)].filter(el => el.type !== 'hidden');
const inputs = shown('input, select, textarea').map(el => ({
  name: el.name,
  label: el.id ? text(document.querySelector('label[for="' + el.id + '"]')) : '',
  missing: (el.getAttribute('aria-describedby') || '').split(/\s+/).filter(
      id => id && !document.getElementById(id)),
}));
const forms = [...document.querySelectorAll('form')].flatMap(f =>
  (f.getAttribute('aria-describedby') || '').split(/\s+/).filter(
      id => id && !document.getElementById(id)));
const focus = shown('a, input, textarea, button').map(el => {
  el.focus();
  const s = getComputedStyle(el);
  return {what: el.tagName + ' ' + (el.name || text(el)), style: s.outlineStyle,
          width: parseFloat(s.outlineWidth)};
});
if (document.activeElement) document.activeElement.blur();
return {
  lang: document.documentElement.lang,
  levels: [...document.querySelectorAll('h1, h2, h3, h4, h5, h6')].map(h => +h.tagName[1]),
  inputs, forms, focus,
  buttons: [...document.querySelectorAll('button')].map(text),
  links: [...document.querySelectorAll('a')].map(text),
};
"""


def check_accessible(d, page):
    """The rules an automated checker applies, checked on the page the browser shows."""
    st = d.execute_script(STRUCTURE_JS)
    check(st["lang"] == "en", page + ": lang")
    check(d.title.endswith(" · tarvex"), page + ": title %r" % d.title)
    levels = st["levels"]
    check(levels.count(1) == 1 and levels[0] == 1, page + ": one h1 first, got %s" % levels)
    for a, b in zip(levels, levels[1:]):
        check(b <= a + 1, page + ": heading level skipped in %s" % levels)
    for i in st["inputs"]:
        check(i["label"], page + ": input %s has no label" % i["name"])
        check(not i["missing"], page + ": %s described by missing %s" % (i["name"], i["missing"]))
    check(not st["forms"], page + ": a form described by missing %s" % st["forms"])
    check(all(st["buttons"]), page + ": a button without text")
    check(all(st["links"]), page + ": a link without text")
    for f in st["focus"]:
        check(f["style"] != "none" and f["width"] >= 2,
              page + ": no visible focus on %s (%s)" % (f["what"], f))

    worst = None
    for t in d.execute_script(TEXTS_JS):
        large = t["size"] >= 24 or (t["size"] >= 18.66 and t["weight"] >= 700)
        ratio = contrast(t["color"], t["bg"])
        need = 3.0 if large else 4.5
        check(ratio >= need, page + ": contrast %.2f < %.1f for %s %r (%s on %s)" %
              (ratio, need, t["tag"], t["text"], t["color"], t["bg"]))
        worst = ratio if worst is None else min(worst, ratio)
    return worst


# --- the walk -------------------------------------------------------------------------------

def walk(t, b, out):
    d = b.driver
    me = pwd.getpwuid(os.geteuid()).pw_name
    contrasts = {}
    d.set_window_size(1280, 800)

    def shot(name):
        # The whole page, not only what the window shows: the window grows to the page's height.
        width, height = d.get_window_size()["width"], d.get_window_size()["height"]
        page = d.execute_script("return document.documentElement.scrollHeight")
        d.set_window_size(width, min(max(page + 140, height), 4000))
        b.screenshot(name)
        d.set_window_size(width, height)

    # The empty list.
    d.get(t.url(LIST))
    check(status(d) == 200, "list status %s" % status(d))
    check(by_css(d, "h1").text == "Per-diem rates", "list h1")
    check(("you are " + me) in by_css(d, "header").text, "the caller %s is not named" % me)
    # The layout's style sheet passed the page's CSP (its hash): the button is styled.
    check(by_css(d, "button").value_of_css_property("background-color") == "rgba(11, 87, 208, 1)",
          "the style sheet was not applied")
    check("No rates." in d.page_source, "empty list says so")
    contrasts["list"] = check_accessible(d, "list")
    shot("list-empty")

    # A rate created through the form, its regulation hostile; the 303 lands on its page.
    fill(d, {"country": "DE", "city": "Berlin", "currency": "EUR", "full_day": "28.00",
             "partial_day_min8h": "14.00", "arrival_day": "14.00", "departure_day": "14.00",
             "valid_from": "2024-01-01", "source_regulation": HOSTILE})
    submit(d, "Create rate")
    check(d.current_url == t.url(LIST + "PDR-1"), "after create at %s" % d.current_url)
    check(status(d) == 200, "rate page status %s" % status(d))
    check(by_css(d, "h1").text == "Rate PDR-1", "rate h1")
    check(field(d, "Regulation").text == HOSTILE.strip(), "regulation shown as %r" %
          field(d, "Regulation").text)
    check(not all_css(d, "script"), "a script element made it into the page")
    check(field(d, "Created by").text == me, "created by %r" % field(d, "Created by").text)
    check(field(d, "Status").text == "active", "status of PDR-1")
    contrasts["rate"] = check_accessible(d, "rate")
    shot("rate")

    # Retired through its form.
    set_date(by_css(d, "#retire-valid-to"), "2030-12-31")
    submit(d, "Retire rate")
    check(d.current_url == t.url(LIST + "PDR-1"), "after retire at %s" % d.current_url)
    check(field(d, "Last day").text == "2030-12-31", "last day %r" % field(d, "Last day").text)
    shot("rate-retired")

    # Two more: one in France, one whose range has passed.
    for country, first, last in (("FR", "2024-01-01", ""), ("AT", "2020-01-01", "2020-12-31")):
        d.get(t.url(LIST))
        fill(d, {"country": country, "city": "", "currency": "EUR", "full_day": "30.00",
                 "partial_day_min8h": "15.00", "arrival_day": "15.00", "departure_day": "15.00",
                 "valid_from": first, "valid_to": last, "source_regulation": "ARV 2024"})
        submit(d, "Create rate")
        check(by_css(d, "h1").text.startswith("Rate PDR-"), "create %s" % country)

    d.get(t.url(LIST))
    check(rows(d) == ["PDR-1", "PDR-2", "PDR-3"], "list rows %s" % rows(d))
    check("retired" in all_css(d, "tbody tr")[2].text, "PDR-3 shows retired")
    shot("list")

    # Filter by country, then by active only.
    country = by_css(d, "#filter-country")
    country.send_keys("FR")
    submit(d, "Show")
    check(d.current_url == t.url(LIST + "?country=FR"), "filter url %s" % d.current_url)
    check(rows(d) == ["PDR-2"], "FR rows %s" % rows(d))
    check(by_css(d, "#filter-country").get_attribute("value") == "FR", "filter country kept")
    by_css(d, "#filter-country").clear()
    by_css(d, "#filter-active").click()
    submit(d, "Show")
    check(d.current_url == t.url(LIST + "?country=&active_only=true"),
          "filter url %s" % d.current_url)
    check(rows(d) == ["PDR-1", "PDR-2"], "active rows %s" % rows(d))
    check(by_css(d, "#filter-active").is_selected(), "active only kept")
    shot("list-filtered")

    # A bad amount: the browser's own check stops it first...
    d.get(t.url(LIST))
    typed = {"country": "DE", "city": HOSTILE, "currency": "EUR", "full_day": "28,00",
             "partial_day_min8h": "14.00", "arrival_day": "14.00", "departure_day": "14.00",
             "valid_from": "2031-01-01", "source_regulation": "BRKG"}
    fill(d, typed)
    before = submit(d, "Create rate", navigates=False)
    full_day = by_css(d, "#new-full-day")
    check(d.current_url == before, "the browser let a bad amount through")
    check(d.execute_script("return arguments[0].validity.patternMismatch", full_day),
          "no pattern mismatch for 28,00")
    # ...and with the browser's checks off (the service is the judge), the service refuses it.
    d.execute_script("arguments[0].noValidate = true", by_css(d, "form[method=post]"))
    submit(d, "Create rate")
    check(status(d) == 400, "bad amount status %s" % status(d))
    error = by_css(d, "#create-error")
    check(error.text == "full_day \"28,00\" must be a decimal string with two decimals "
          "(e.g. '28.00')", "bad amount error %r" % error.text)
    full_day = by_css(d, "#new-full-day")
    check("create-error" in full_day.get_attribute("aria-describedby"), "error not tied")
    check(full_day.get_attribute("aria-invalid") == "true", "full_day not marked invalid")
    for name, value in typed.items():
        got = by_css(d, "form[method=post] input[name=%s]" % name).get_attribute("value")
        check(got == value, "kept %s = %r, typed %r" % (name, got, value))
    check(not all_css(d, "script"), "a script element made it into the refused page")
    contrasts["refused"] = check_accessible(d, "refused amount")
    shot("refused-amount")

    # An overlapping range for Berlin.
    d.get(t.url(LIST))
    typed = {"country": "DE", "city": "Berlin", "currency": "EUR", "full_day": "29.00",
             "partial_day_min8h": "14.50", "arrival_day": "14.50", "departure_day": "14.50",
             "valid_from": "2025-06-01", "valid_to": "2026-05-31", "source_regulation": "BRKG"}
    fill(d, typed)
    submit(d, "Create rate")
    check(status(d) == 409, "overlap status %s" % status(d))
    check(by_css(d, "#create-error").text ==
          "per_diem_rate: overlaps an existing active range for (country, city)",
          "overlap error %r" % by_css(d, "#create-error").text)
    for name, value in typed.items():
        got = by_css(d, "form[method=post] input[name=%s]" % name).get_attribute("value")
        check(got == value, "kept %s = %r, typed %r" % (name, got, value))
    for ident in ("new-valid-from", "new-valid-to"):
        check(by_css(d, "#" + ident).get_attribute("aria-invalid") == "true", ident)
    check(rows(d) == ["PDR-1", "PDR-2", "PDR-3"], "nothing stored by refusals: %s" % rows(d))
    check_accessible(d, "refused overlap")
    shot("refused-overlap")

    # A retire before the first day, refused on the rate's page.
    d.get(t.url(LIST + "PDR-2"))
    set_date(by_css(d, "#retire-valid-to"), "2023-12-31")
    submit(d, "Retire rate")
    check(status(d) == 400, "retire refusal status %s" % status(d))
    check(by_css(d, "#retire-error").text ==
          "retire: valid_to 2023-12-31 is before valid_from 2024-01-01",
          "retire error %r" % by_css(d, "#retire-error").text)
    check(by_css(d, "#retire-valid-to").get_attribute("value") == "2023-12-31", "kept valid_to")
    check_accessible(d, "refused retire")
    shot("refused-retire")

    # A rate that does not exist.
    d.get(t.url(LIST + "PDR-99"))
    check(status(d) == 404, "not found status %s" % status(d))
    check(by_css(d, "h1").text == "404 Not Found", "not found h1")
    check("per_diem_rate: not found" in by_css(d, "main").text, "not found text")
    check_accessible(d, "not found")
    shot("not-found")

    # The list's download: the CSV table of the list's own filter.
    d.get(t.url(LIST + "?country=FR"))
    href = by_css(d, "#export-link").get_attribute("href")
    check(href == t.url("/admin/per-diem-rates/tables?country=FR"), "export link %s" % href)
    code, headers, body = t.request("GET", "/admin/per-diem-rates/tables?country=FR")
    check(code == 200 and headers.get("Content-Type") == "text/csv; charset=utf-8" and
          body.split(b"\r\n")[1].startswith(b"PDR-2,FR,"), "export %s %r" % (code, body[:120]))

    # The rate in force: Berlin's own rate, and France's for Paris, which has none.
    d.get(t.url(LIST))
    d.find_element("link text", "Rate in force for a place and a day").click()
    check(by_css(d, "h1").text == "Rate in force", "in-force h1")
    check_accessible(d, "in force (empty)")
    by_css(d, "#in-force-country").send_keys("FR")
    by_css(d, "#in-force-city").send_keys("Paris")
    set_date(by_css(d, "#in-force-on"), "2025-03-14")
    submit(d, "Find rate")
    check(status(d) == 200, "in-force status %s" % status(d))
    check(by_css(d, "#in-force-why").text == "FR's rate; Paris has none on that day",
          "why %r" % by_css(d, "#in-force-why").text)
    check(by_css(d, "dd a").text == "PDR-2", "in-force rate %s" % by_css(d, "dd a").text)
    check(by_css(d, "#in-force-city").get_attribute("value") == "Paris", "city kept")
    contrasts["in-force"] = check_accessible(d, "in force")
    shot("in-force-country")
    d.get(t.url("/admin/per-diem-rates/in-force?country=DE&city=Berlin&on=2030-12-31"))
    check(by_css(d, "#in-force-why").text == "Berlin's own rate", "Berlin why")
    d.get(t.url("/admin/per-diem-rates/in-force?country=DE&city=Berlin&on=2031-01-01"))
    check(status(d) == 404, "no rate status %s" % status(d))
    check(by_css(d, "#in-force-error").text == "per_diem_rate: no rate in force", "no rate text")
    check(not all_css(d, "#in-force-why"), "an answer beside the refusal")
    check_accessible(d, "in force (none)")
    shot("in-force-none")
    d.get(t.url("/admin/per-diem-rates/in-force?country=de"))
    check(status(d) == 400, "bad country status %s" % status(d))
    check(by_css(d, "#in-force-country").get_attribute("aria-invalid") == "true",
          "bad country not marked")
    check("in-force-error" in by_css(d, "#in-force-country").get_attribute("aria-describedby"),
          "bad country not tied to its error")

    # A table pasted into the import page: checked first, nothing stored, then imported.
    table = ("country,city,currency,full_day,partial_day_min8h,arrival_day,departure_day,"
             "valid_from,valid_to,source_regulation\n"
             "FR,,EUR,32.00,16.00,16.00,16.00,,,ARV 2026\n"
             "FR,Paris,EUR,40.00,20.00,20.00,20.00,,,\"ARV 2026, <b>Paris</b>\"\n")
    d.get(t.url(LIST))
    d.find_element("link text", "Import a table").click()
    check(by_css(d, "h1").text == "Import a table", "import h1")
    check_accessible(d, "import (empty)")
    by_css(d, "#import-table").send_keys(table)
    set_date(by_css(d, "#import-effective"), "2026-01-01")
    by_css(d, "#import-supersede").click()
    submit(d, "Check table")
    check(status(d) == 200, "dry run status %s" % status(d))
    check(by_css(d, "#import-result").text ==
          "The table would create 2 rates and retire 1. Import it to store all of it at once.",
          "dry run says %r" % by_css(d, "#import-result").text)
    check("ARV 2026, <b>Paris</b>" in by_css(d, "main").text, "the regulation as text")
    check(not all_css(d, "main b"), "markup of the table made it into the page")
    code, _, body = t.request("GET", LIST + "?country=FR", headers={"Accept": "*/*"})
    check(body.count(b'"rate_id"') == 1, "the dry run stored something: %r" % body[:200])
    contrasts["import-checked"] = check_accessible(d, "import (checked)")
    shot("import-checked")
    submit(d, "Import table")
    check(status(d) == 201, "import status %s" % status(d))
    check(by_css(d, "#import-result").text == "2 rates created, 1 retired.",
          "import says %r" % by_css(d, "#import-result").text)
    d.get(t.url(LIST + "PDR-2"))
    check(field(d, "Last day").text == "2025-12-31", "PDR-2 superseded: %r" %
          field(d, "Last day").text)
    d.get(t.url("/admin/per-diem-rates/in-force?country=FR&city=Paris&on=2026-03-14"))
    check(by_css(d, "#in-force-why").text == "Paris's own rate", "Paris's own rate after import")
    shot("in-force-city")

    # The same table again overlaps itself in the register: refused, every row named.
    d.get(t.url("/admin/per-diem-rates/import"))
    by_css(d, "#import-table").send_keys(table)
    set_date(by_css(d, "#import-effective"), "2026-01-01")
    submit(d, "Check table")
    check(status(d) == 409, "refused table status %s" % status(d))
    check(by_css(d, "#import-error").text == "table: 2 of 2 rows refused; nothing stored",
          "refusal %r" % by_css(d, "#import-error").text)
    check([r.find_element("css selector", "th").text for r in all_css(d, "tbody tr")] ==
          ["1", "2"], "refused rows")
    check("import-error" in by_css(d, "#import-table").get_attribute("aria-describedby"),
          "the refusal is not tied to the table")
    check(by_css(d, "#import-table").get_attribute("value") == table, "the table kept")
    check_accessible(d, "import (refused)")
    shot("import-refused")

    # On a phone: nothing wider than the screen but the table, which scrolls in its region.
    d.set_window_size(390, 844)
    d.get(t.url(LIST))
    wide = d.execute_script("return document.documentElement.scrollWidth > innerWidth + 1")
    check(not wide, "the list is wider than a phone's screen")
    shot("list-phone")
    d.get(t.url(LIST + "PDR-1"))
    check(not d.execute_script("return document.documentElement.scrollWidth > innerWidth + 1"),
          "the rate page is wider than a phone's screen")
    shot("rate-phone")
    d.set_window_size(1280, 800)

    # The same routes still answer a script with JSON.
    code, headers, body = t.request("GET", LIST + "PDR-1", headers={"Accept": "*/*"})
    check(code == 200 and headers.get("Content-Type") == "application/json" and
          "Vary" not in headers and body.startswith(b'{"rate":{"rate_id":"PDR-1"'),
          "JSON answer %s %s %r" % (code, headers, body[:60]))
    return contrasts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--store", choices=("memory", "postgres"), default="memory")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    require_chromium()

    out = os.path.join(args.out, args.store)
    try:
        if args.store == "postgres":
            with Postgres() as pg, Tarvex(args.binary, store="postgres",
                                          conninfo=pg.conninfo) as t, Browser(out) as b:
                contrasts = walk_logged(t, b, out)
        else:
            with Tarvex(args.binary) as t, Browser(out) as b:
                contrasts = walk_logged(t, b, out)
    except Failed as e:
        print("FAIL:", e)
        return 1
    print("pages in chromium against %s: ok; lowest text contrast per page %s; screenshots in %s"
          % (args.store, {k: round(v, 2) for k, v in contrasts.items()}, out))
    return 0


def walk_logged(t, b, out):
    try:
        return walk(t, b, out)
    except Failed:
        b.screenshot("failed")
        sys.stderr.write(t.stderr())
        raise
    except Exception:
        traceback.print_exc()
        b.screenshot("failed")
        raise Failed("unexpected error (see above)")


if __name__ == "__main__":
    sys.exit(main())
