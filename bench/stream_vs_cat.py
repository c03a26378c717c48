#!/usr/bin/env python3
"""Times `brezlin-cli snippet` on a very long address against `cat` copying
the snippet it wrote, alternating the two in one run so that both see the
same machine, and reports the ratio of the medians and the peak memory.

usage: stream_vs_cat.py BREZLIN_CLI [CHARACTERS] [ROUNDS]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time


def timed(argv, stdin_path, stdout_path):
    """Wall time in seconds and peak resident memory in KiB of one run.

    GNU time reports the peak: a child's own rusage would count the pages of
    this Python process it was forked from."""
    with open(stdin_path, "rb") as stdin, open(stdout_path, "wb") as stdout:
        start = time.perf_counter()
        result = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdin=stdin, stdout=stdout,
                                stderr=subprocess.PIPE, check=False)
        elapsed = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"{argv[0]} failed: {result.stderr.decode()}")
    return elapsed, int(result.stderr.split()[-1])


def main():
    cli = sys.argv[1]
    characters = int(sys.argv[2]) if len(sys.argv) > 2 else 4_000_000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    pattern = "jan.kowalski+news@example.com."
    address = (pattern * (characters // len(pattern) + 1))[:characters]
    worst = 0.0
    # In memory where there is such a folder, so that neither side waits for a disk.
    memory = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=memory) as folder:
        address_path = os.path.join(folder, "address.txt")
        with open(address_path, "w") as f:
            f.write(address + "\n")
        for style in ("classic", "strong", "csp"):
            snippet_path = os.path.join(folder, f"{style}.html")
            copy_path = os.path.join(folder, "copy.html")
            ours, cats, peaks = [], [], []
            for _ in range(rounds):
                seconds, peak = timed([cli, "snippet", "--style", style], address_path, snippet_path)
                ours.append(seconds)
                peaks.append(peak)
                seconds, _ = timed(["cat", snippet_path], os.devnull, copy_path)
                cats.append(seconds)
            ratio = statistics.median(ours) / statistics.median(cats)
            worst = max(worst, ratio)
            print(f"{style:8} {characters} characters, {os.path.getsize(snippet_path)} bytes out: "
                  f"brezlin-cli {statistics.median(ours) * 1000:.1f} ms, "
                  f"cat {statistics.median(cats) * 1000:.1f} ms, ratio {ratio:.2f}, "
                  f"peak {max(peaks) / 1024:.1f} MiB")
    print(f"worst ratio {worst:.2f} (target at most 2)")


if __name__ == "__main__":
    main()
