#!/usr/bin/env python3
"""Runs `brezlin-cli check -` and `protect -` on one page of 1 MB, 10 MB and
100 MB read from standard input (a pipe, so it is spooled), and reports each
run's time and peak resident memory, and how time grows from 1 MB to 100 MB.

The page is the bodies of the Python documentation's pages, one after the
other inside one html and body, with an address in their text about every
200 bytes. Targets: peak at most 64 MiB, time at 100 MB at most x110 that
at 1 MB.

usage: stream_page.py BREZLIN_CLI [DOCS_FOLDER] [SIZES_MB...]
Set BREZLIN_PAGE_READER=tree to measure the whole-page path instead.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

BODY = re.compile(rb"<body[^>]*>(.*)</body>", re.S)
TEXT = re.compile(rb">([^<]+)<")


def with_addresses(body, counter):
    """`body` with an address put in its text about every 200 bytes of text,
    outside scripts and styles."""
    out = []
    last = 0
    since = 0
    for match in TEXT.finditer(body):
        text = match.group(1)
        before = body[max(0, match.start() - 40):match.start() + 1].lower()
        if b"<script" in before or b"<style" in before:
            continue
        since += len(text)
        # Into words only: white space between tags may stand in a table.
        space = text.find(b" ", len(text) - len(text.lstrip()))
        if since < 200 or not text.strip() or space < 0 or not text[space + 1:].strip():
            continue
        at = match.start(1) + space + 1
        out.append(body[last:at])
        counter[0] += 1
        out.append(b"reader%d@example.org " % counter[0])
        last = at
        since = 0
    out.append(body[last:])
    return b"".join(out)


def bodies(docs):
    counter = [0]
    for folder, _, files in sorted(os.walk(docs)):
        for name in sorted(files):
            if not name.endswith(".html"):
                continue
            with open(os.path.join(folder, name), "rb") as f:
                found = BODY.search(f.read())
            if found:
                yield with_addresses(found.group(1), counter)


def make_page(path, size, docs):
    head = b"<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Dense</title></head>\n<body>\n"
    written = len(head)
    with open(path, "wb") as f:
        f.write(head)
        while written < size:
            for body in bodies(docs):
                f.write(body)
                f.write(b"\n")
                written += len(body) + 1
                if written >= size:
                    break
        f.write(b"</body></html>\n")


def run(argv, page):
    """Seconds and peak resident KiB of `argv` reading `page` from a pipe."""
    start = time.perf_counter()
    with open(page, "rb") as source:
        feeder = subprocess.Popen(["cat"], stdin=source, stdout=subprocess.PIPE)
        result = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdin=feeder.stdout,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
        feeder.stdout.close()
        feeder.wait()
    elapsed = time.perf_counter() - start
    if result.returncode not in (0, 1):
        sys.exit(f"{' '.join(argv)} failed ({result.returncode}): {result.stderr.decode()[-500:]}")
    return elapsed, int(result.stderr.split()[-1])


def main():
    cli = sys.argv[1]
    docs = sys.argv[2] if len(sys.argv) > 2 else "/usr/share/doc/python3.11/html"
    sizes = [int(s) for s in sys.argv[3:]] or [1, 10, 100]
    reader = os.environ.get("BREZLIN_PAGE_READER", "unset")
    print(f"BREZLIN_PAGE_READER={reader}")
    worst_peak = 0
    with tempfile.TemporaryDirectory() as folder:
        times = {}
        for mb in sizes:
            page = os.path.join(folder, f"{mb}mb.html")
            make_page(page, mb * 1_000_000, docs)
            for command in (["check", "-"], ["protect", "-"]):
                seconds, peak = run([cli] + command, page)
                times[(command[0], mb)] = seconds
                worst_peak = max(worst_peak, peak)
                print(f"{command[0]:8} {mb:4} MB: {seconds:7.2f} s, peak {peak / 1024:8.1f} MiB",
                      flush=True)
            os.remove(page)
        for command in ("check", "protect"):
            if (command, sizes[0]) in times and (command, sizes[-1]) in times:
                ratio = times[(command, sizes[-1])] / times[(command, sizes[0])]
                print(f"{command}: time x{ratio:.1f} from {sizes[0]} MB to {sizes[-1]} MB "
                      f"(target at most x{sizes[-1] / sizes[0] * 1.1:.0f})")
    print(f"worst peak {worst_peak / 1024:.1f} MiB (target at most 64)")


if __name__ == "__main__":
    main()
