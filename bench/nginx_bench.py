#!/usr/bin/env python3
"""ngx_http_brezlin_module's cost in Debian's nginx, module on against off in
the same run, in the nginx tests/servers/nginx_test.py starts (one worker,
php-fpm, the backend): wrk's requests per second and p99 latency for a
static 30 KB page with 10 addresses, the same page without any, and a PHP
page; the time to the first byte of a 1 MB page a backend sends over 2 s
against the backend's own first flush; the worker's RSS after 10,000 and
100,000 requests. Prints each against its target.

Usage: nginx_bench.py BREZLIN_CLI NGX_HTTP_BREZLIN_MODULE [SECONDS] [--report-only]
(a Release build's module; wrk from Debian's wrk package). Exits 1 when a
target is missed; with --report-only, only when the run itself fails."""
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "servers"))
# The backend's four pieces of the 1 MB page come 0.5 s apart: 2 s in all.
os.environ["BACKEND_PAUSE"] = "0.5"
import apache_test as shared  # noqa: E402
import nginx_test  # noqa: E402

WORDS = ("the quick brown fox jumps over a lazy dog while harvesters read every "
         "page they can reach and keep what looks like an address ").split()


def page(size, addresses):
    """An ordinary page of SIZE bytes with ADDRESSES mail links spread over it."""
    head = b"<!DOCTYPE html><html><head><meta charset=utf-8><title>Bench</title></head><body>\n"
    tail = b"</body></html>\n"
    paragraphs, length, number = [], len(head) + len(tail), 0
    while length < size:
        text = " ".join(WORDS[(number + i) % len(WORDS)] for i in range(60))
        paragraphs.append(f"<p>{text}.</p>\n".encode())
        length += len(paragraphs[-1])
        number += 1
    step = max(1, len(paragraphs) // max(1, addresses))
    for index in range(addresses):
        address = f"person{index}@example.org"
        paragraphs[index * step] = (f"<p>Write to <a href=\"mailto:{address}\">{address}</a> "
                                    f"about it.</p>\n").encode() + paragraphs[index * step]
    return head + b"".join(paragraphs) + tail


LATENCY_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def wrk(url, seconds, connections=8):
    """Requests per second, p99 latency in ms and the requests made."""
    command = ["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--latency", url]
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    value, unit = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M).groups()
    made = int(re.search(r"(\d+) requests in", out).group(1))
    if "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError(f"wrk saw errors on {url}:\n{out}")
    return rate, float(value) * LATENCY_UNITS[unit], made


def first_byte(port, path):
    """Seconds to the first body byte and to the last, one request."""
    server = shared.Server.__new__(shared.Server)
    server.port = port
    _, body, first, total = shared.Server.request(server, path, timed=True)
    return first, total, body


def main():
    report_only = "--report-only" in sys.argv
    if report_only:
        sys.argv.remove("--report-only")
    if len(sys.argv) < 3 or not shutil.which("wrk"):
        print(__doc__.split("\n\n")[-1], file=sys.stderr)
        return 2
    shared.CLI = os.path.abspath(sys.argv[1])
    nginx_test.MODULE = os.path.abspath(sys.argv[2])
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    server = nginx_test.Server()
    try:
        with_addresses, without = page(30 * 1024, 10), page(30 * 1024, 0)
        for name, body in (("with.html", with_addresses), ("without.html", without),
                           ("mega.html", page(1024 * 1024, 10))):
            with open(os.path.join(server.site, name), "wb") as file:
                file.write(body)
        protected = first_byte(server.port, "/with.html")[2]
        if b"person0@example.org" in protected or protected == with_addresses:
            raise RuntimeError("the module left the bench page's addresses in it")
        ports = {"on": server.port, "off": server.unprotected}
        results = []
        print(f"wrk, 1 thread, 8 connections, {seconds} s each, on and off alternating")
        for label, path in (("static 30 KB, 10 addresses", "/with.html"),
                            ("static 30 KB, no address", "/without.html"),
                            ("PHP through php-fpm", "/hello.php")):
            figures = {}
            for mode in ("off", "on"):
                wrk(f"http://127.0.0.1:{ports[mode]}{path}", 1)  # warm up
            for mode in ("off", "on"):
                figures[mode] = wrk(f"http://127.0.0.1:{ports[mode]}{path}", seconds)
            results.append((label, figures))
            print(f"  {label:28} off {figures['off'][0]:9.0f} req/s p99 {figures['off'][1]:6.2f} ms"
                  f" | on {figures['on'][0]:9.0f} req/s p99 {figures['on'][1]:6.2f} ms")

        backend = first_byte(server.backend_port, "/pieces/mega.html")
        through = {mode: first_byte(port, "/backend/pieces/mega.html")
                   for mode, port in ports.items()}
        print(f"1 MB page from the backend in four pieces 0.5 s apart: first byte "
              f"backend {backend[0] * 1e3:.0f} ms, off {through['off'][0] * 1e3:.0f} ms, "
              f"on {through['on'][0] * 1e3:.0f} ms (all of it: on {through['on'][1]:.2f} s)")

        # RSS of the one worker while it protects the page with addresses.
        # wrk runs by time, so it runs in one-second rounds until each mark.
        worker = server.worker_pid()
        rss = {}
        made = 0
        for mark in (10_000, 100_000):
            while made < mark:
                made += wrk(f"http://127.0.0.1:{server.port}/with.html", 1)[2]
            rss[mark] = (made, shared.rss_kb(worker))
        print("worker RSS: " + ", ".join(f"{kb} KB after {count:,} requests"
                                         for count, kb in rss.values()))
        if server.worker_pid() != worker:
            raise RuntimeError("the worker changed during the run")
    finally:
        log = server.log()
        server.stop()
    if re.search(rb"exited on signal|\[alert\]", log):
        print(f"nginx logged:\n{log.decode(errors='replace')}")
        return 1

    print("\nagainst the targets:")
    ok = True

    def verdict(label, value, good):
        nonlocal ok
        ok &= good
        print(f"  {label:58} {value:>14}  {'ok' if good else 'MISSED'}")

    targets = {"static 30 KB, 10 addresses": 0.5, "static 30 KB, no address": 0.9,
               "PHP through php-fpm": 0.9}
    for label, figures in results:
        ratio = figures["on"][0] / figures["off"][0]
        verdict(f"{label}: on/off requests per second >= {targets[label]}", f"{ratio:.2f}",
                ratio >= targets[label])
    late = (through["on"][0] - backend[0]) * 1e3
    verdict("first byte after the backend's first flush <= 50 ms", f"{late:+.0f} ms", late <= 50)
    growth = rss[100_000][1] - rss[10_000][1]
    verdict("worker RSS from 10k to 100k requests flat (< 1 MB)", f"{growth:+d} KB", growth < 1024)
    return 0 if ok or report_only else 1


if __name__ == "__main__":
    sys.exit(main())
