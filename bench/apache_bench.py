#!/usr/bin/env python3
"""mod_brezlin under load in Debian's httpd (event MPM, one worker process
of 16 threads, PHP through php-fpm), as tests/servers/apache_test.py starts
it: the same server with the filter on and off (the test configuration's
X-Unprotected: 1 turns it off), measured with Debian's wrk on 127.0.0.1.

  - requests per second and p99 latency: a static 30 KB page with 10
    addresses, the same page with none, and a PHP page;
  - time to first byte of a 1 MB page a backend sends in four pieces over
    2 s, the first at once, against the backend's own first byte;
  - the worker's resident memory after 10,000 and 100,000 requests.

Each rate is the best of ROUNDS runs, on and off taking turns, so that
other work on the machine weighs on both alike. Prints the ratios against
their targets; exits 1 when one is missed (with --report-only, only when
the run itself fails).

Usage: apache_bench.py BREZLIN_CLI MOD_BREZLIN [--duration S] [--rounds N]
                       [--report-only]"""
import argparse
import http.client
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "servers"))
import apache_test  # noqa: E402  (its Server starts httpd, php-fpm and the backend)

CONNECTIONS = 16  # the worker's threads
OFF = {"X-Unprotected": "1"}
BACKEND_PIECES = 4
BACKEND_SECONDS = 2.0

TARGETS = {"php": 0.9, "static, no address": 0.9, "static, 10 addresses": 0.5}
FIRST_BYTE_SLACK = 0.050
RSS_SLACK_KB = 1024


def paragraph(n, address):
    text = (b"<p>Paragraph %d of the page: the opening hours, the way to the shop, a few words "
            b"on the weather and the week's offers, as sites write them." % n)
    if address:
        text += b' Questions go to <a href="mailto:%s">%s</a>.' % (address, address)
    return text + b"</p>\n"


def page(size, addresses):
    """An HTML page of `size` bytes with `addresses` mail links spread over it."""
    head = b"<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Shop</title></head><body>\n"
    tail = b"</body></html>\n"
    count = max(1, (size - len(head) - len(tail)) // len(paragraph(0, b"")))
    linked = {n * count // addresses for n in range(addresses)} if addresses else set()
    body = b"".join(paragraph(n, b"shop%d@example.org" % n if n in linked else b"")
                    for n in range(count))
    body += b" " * max(0, size - len(head) - len(body) - len(tail))
    return head + body + tail


PHP = b"""<?php header('Content-Type: text/html; charset=utf-8'); ?>
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Shop</title></head><body>
<?php for ($n = 0; $n < 200; $n++): ?>
<p>Item <?= $n ?>: <?= htmlspecialchars("a thing you can buy, with a price and a picture") ?>.</p>
<?php endfor; ?>
<p>Write to <a href="mailto:orders@example.org">orders@example.org</a>.</p>
</body></html>
"""


def wrk(port, path, headers, duration, script=None):
    command = ["wrk", "-t1", f"-c{CONNECTIONS}", f"-d{duration}s", "--latency"]
    for name, value in headers.items():
        command += ["-H", f"{name}: {value}"]
    if script:
        command += ["-s", script]
    out = subprocess.run(command + [f"http://127.0.0.1:{port}{path}"], capture_output=True,
                         text=True, check=True).stdout
    # httpd closes a kept-alive connection after its 100th request, which
    # wrk counts as a read error; refused or timed-out requests are errors.
    socket_errors = re.search(r"connect (\d+), read \d+, write (\d+), timeout (\d+)", out)
    if "Non-2xx" in out or (socket_errors and any(int(n) for n in socket_errors.groups())):
        raise RuntimeError(f"wrk {path}: errors:\n{out}")
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    p99_ms = float(p99.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[p99.group(2)]
    return rate, p99_ms, requests


def first_byte(port, path, headers=None):
    """Seconds from sending the request to the first byte of the body."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    started = time.monotonic()
    connection.request("GET", path, headers=headers or {})
    response = connection.getresponse()
    response.read1(1)
    first = time.monotonic() - started
    response.read()
    connection.close()
    return first


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("cli")
    parser.add_argument("module")
    parser.add_argument("--duration", type=int, default=5, help="seconds of each wrk run")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--report-only", action="store_true",
                        help="a missed target is reported, not a failure (the test set's run)")
    args = parser.parse_args()
    if not shutil.which("wrk"):
        sys.exit("wrk is not installed (scripts/deps.sh bench)")
    apache_test.CLI, apache_test.MODULE = os.path.abspath(args.cli), os.path.abspath(args.module)
    if not apache_test.fpm_binary() or not os.path.exists(apache_test.HTTPD):
        sys.exit("apache2 and php-fpm are needed (scripts/deps.sh test)")
    os.environ["BACKEND_PAUSE"] = str(BACKEND_SECONDS / BACKEND_PIECES)

    server = apache_test.Server("event", "fpm")
    scratch = tempfile.mkdtemp(prefix="brezlin-bench-")
    failures = []
    try:
        files = {"dense.html": page(30 * 1024, 10), "plain.html": page(30 * 1024, 0),
                 "shop.php": PHP, "big.html": page(1 << 20, 50)}
        for name, data in files.items():
            with open(os.path.join(server.site, name), "wb") as file:
                file.write(data)
        cases = [("static, 10 addresses", "/dense.html"), ("static, no address", "/plain.html"),
                 ("php", "/shop.php")]
        port = server.port
        for _, path in cases:  # warm-up: php-fpm's opcache, the worker's threads
            wrk(port, path, {}, 1)
            wrk(port, path, OFF, 1)

        print(f"wrk -t1 -c{CONNECTIONS}, {args.rounds} x {args.duration} s, best run of each")
        print(f"{'page':<24}{'off req/s':>11}{'p99 ms':>8}{'on req/s':>11}{'p99 ms':>8}"
              f"{'on/off':>8}{'target':>8}")
        for label, path in cases:
            runs = {"off": [], "on": []}
            for _ in range(args.rounds):
                runs["off"].append(wrk(port, path, OFF, args.duration))
                runs["on"].append(wrk(port, path, {}, args.duration))
            off, on = max(runs["off"]), max(runs["on"])
            ratio = on[0] / off[0]
            ok = ratio >= TARGETS[label]
            print(f"{label:<24}{off[0]:>11.0f}{off[1]:>8.2f}{on[0]:>11.0f}{on[1]:>8.2f}"
                  f"{ratio:>8.2f}{'>= ' + str(TARGETS[label]):>8}  {'ok' if ok else 'MISSED'}")
            if not ok:
                failures.append(f"{label}: {ratio:.2f} of the unfiltered rate")

        # The first piece leaves the backend at once: the page's first bytes
        # should leave httpd at about the same time.
        backend = [first_byte(server.backend_port, "/pieces/big.html") for _ in range(3)]
        off_first = [first_byte(port, "/backend/pieces/big.html", OFF) for _ in range(3)]
        on_first = [first_byte(port, "/backend/pieces/big.html") for _ in range(3)]
        backend_ms, off_ms, on_ms = (statistics.median(t) * 1000 for t in
                                     (backend, off_first, on_first))
        ok = on_ms <= backend_ms + FIRST_BYTE_SLACK * 1000
        print(f"first byte of 1 MB over {BACKEND_SECONDS:.0f} s (median of 3): backend {backend_ms:.1f} ms, "
              f"filter off {off_ms:.1f} ms, on {on_ms:.1f} ms "
              f"(target <= backend + {FIRST_BYTE_SLACK * 1000:.0f} ms)  {'ok' if ok else 'MISSED'}")
        if not ok:
            failures.append(f"first byte {on_ms - backend_ms:.0f} ms after the backend's")

        # Memory: the three pages in turn, filtered, until 10,000 and
        # 100,000 requests have been served.
        script = os.path.join(scratch, "rotate.lua")
        with open(script, "w") as file:
            file.write('local paths = {"/dense.html", "/plain.html", "/shop.php"}\n'
                       "local n = 0\n"
                       "request = function()\n  n = n % #paths + 1\n"
                       "  return wrk.format(nil, paths[n])\nend\n")
        pid = server.worker_pid()
        if pid is None:
            raise RuntimeError("no single worker process to watch")
        start_kb = apache_test.rss_kb(pid)
        served, marks = 0, {}
        for mark in (10_000, 100_000):
            while served < mark:
                served += wrk(port, "/", {}, 5, script)[2]
            marks[mark] = (served, apache_test.rss_kb(pid))
        if server.worker_pid() != pid:
            raise RuntimeError("the worker process changed")
        (n10, rss10), (n100, rss100) = marks[10_000], marks[100_000]
        ok = rss100 - rss10 <= RSS_SLACK_KB
        print(f"worker VmRSS: {start_kb} kB at start, {rss10} kB after {n10} requests, "
              f"{rss100} kB after {n100} (target: growth <= {RSS_SLACK_KB} kB)  "
              f"{'ok' if ok else 'MISSED'}")
        if not ok:
            failures.append(f"worker VmRSS grew {rss100 - rss10} kB from 10k to 100k requests")
        log = server.log()
        if re.search(rb"\[core:notice\].*(Segmentation|exit signal)", log):
            failures.append("a worker crashed")
    finally:
        server.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    for failure in failures:
        print("MISSED:", failure)
    return 1 if failures and not args.report_only else 0


if __name__ == "__main__":
    sys.exit(main())
