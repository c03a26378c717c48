#!/usr/bin/env python3
"""Runs `brezlin-cli protect -` and `brezlin-cli check` on pages shaped to
make a parser or a pass over them slow or greedy, each at n and at 10n, and
reports how much longer the larger one takes and how much more memory it
needs at its peak (targets: at most 15 times each). Ends by feeding a million nested elements, which
must not crash. Exits with 1 when a target is missed.

usage: hostile_shapes.py BREZLIN_CLI [TIMEOUT_SECONDS]
BREZLIN_PAGE_READER=fast measures the fast reader alone.
"""
import os
import resource
import subprocess
import sys
import tempfile

MiB = 1024

# name, the page for a count, n, and the peak memory allowed at 10n (MiB).
SHAPES = [
    ("references on one line", lambda n: "<p>" + "a&#64;b.co " * n + "</p>\n", 20_000, None),
    ("nested div", lambda n: "<div>" * n + "a@b.co\n", 20_000, None),
    ("links, % in another attribute",
     lambda n: '<a href="mailto:a@b.co" title="100%">x</a>\n' * n, 5_000, None),
    ("unclosed b", lambda n: "<b>" * n + "a@b.co\n", 500, 100),
    ("alternating unclosed i b", lambda n: "<i><b>" * n + "a@b.co\n", 1_000, 200),
    ("attributes on one element",
     lambda n: "<p " + " ".join(f"a{i}=x" for i in range(n)) + ">a@b.co</p>\n", 6_000, None),
    ("elements of 1000 attributes",
     lambda n: ("<p " + " ".join(f"a{i}=x" for i in range(1000)) + ">a@b.co</p>\n") * n, 30,
     None),
    # Shapes that make a tokenizer or a tracker of open elements look back.
    ("a comment of dashes", lambda n: "<p>a@b.co<!--" + "-x" * n + "-->\n", 50_000, None),
    ("end tags in a textarea",
     lambda n: "<textarea>" + "</x " * n + "a@b.co</textarea>\n", 50_000, None),
    ("script comments", lambda n: "<script><!--" + "<script>-->" * n + "</script>a@b.co\n",
     20_000, None),
    ("unclosed p and li", lambda n: "<ul>" + "<p>a@b.co<li>x" * n + "</ul>\n", 10_000, None),
    ("spans 500 deep, then text",
     lambda n: "<span>" * 500 + "a@b.co <b>x</b> " * n + "</span>" * 500 + "\n", 10_000, None),
    ("references in attributes",
     lambda n: "<p title=\"" + "&amp;&#64;" * n + "\">a@b.co</p>\n", 50_000, None),
    # One run of address bytes through every element, which check's reading
    # of the texts carries along until its "@".
    ("address bytes across elements",
     lambda n: "<p>" + "a&#46;<b>b</b>" * n + "@b.co</p>\n", 20_000, None),
    # Formatting elements left open, which the parser copies into every block after them.
    ("300 formatting elements left open before paragraphs",
     lambda n: "<div>" + "".join(f"<b class=c{i}>" for i in range(300)) + "</div>"
     + "<p>x</p>" * n + "<p>a@b.co</p>\n", 1_000, 50),
    ("distinct formatting elements left open",
     lambda n: "".join(f"<b class=c{i}>" for i in range(n)) + "a@b.co\n", 20_000, None),
    # What a sanitizer lets through in visitors' posts.
    ("posts of 1,001 data attributes",
     lambda n: ("<p " + " ".join(f"data-a{i}=x" for i in range(1001)) + ">a@b.co</p>\n") * n,
     30, None),
    ("posts of a table in MathML text",
     lambda n: "<math><mtext><table><tr><td>a@b.co</td></tr></table></mtext></math>\n" * n,
     2_000, None),
    ("posts of 509 nested div",
     lambda n: ("<div>" * 509 + "a@b.co" + "</div>" * 509 + "\n") * n, 20, None),
]
# x10 input in at most x15 time and memory: linear, with room for noise.
GROWTH_TARGET = 15
# The shortest run timed as it is, and the largest page made to get one.
MEASURABLE = 0.02
LARGEST_PAGE = 64 * 1024 * 1024


def run(argv, stdin_path, timeout):
    """CPU seconds (user + system), peak resident memory in KiB and the exit
    status of one run ("timed out" or "signal N" when it did not exit).

    GNU time reports the peak: a child's own rusage would count the pages of
    this Python process it was forked from. The seconds come from the
    children's rusage, to the microsecond, not from GNU time's hundredths."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(stdin_path, "rb") as stdin:
        try:
            result = subprocess.run(["/usr/bin/time", "-f", "%U %S %M %x"] + argv, stdin=stdin,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    timeout=timeout, check=False)
        except subprocess.TimeoutExpired:
            return None, None, "timed out"
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    seconds = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    lines = result.stderr.decode(errors="replace").strip().splitlines()
    _, _, peak, status = lines[-1].split()
    for line in lines:
        if line.startswith("Command terminated by signal"):
            status = "signal " + line.split()[-1]
    return seconds, int(peak), int(status) if status.isdigit() else status


def best_of(argv, stdin_path, timeout, rounds=3):
    """The fastest of a few runs, and the highest peak among them."""
    seconds, peak, status = run(argv, stdin_path, timeout)
    for _ in range(rounds - 1):
        if seconds is None:
            break
        more, more_peak, _ = run(argv, stdin_path, timeout)
        if more is not None:
            seconds = min(seconds, more)
            peak = max(peak, more_peak)
    return seconds, peak, status


def describe(seconds, timeout):
    return f"> {timeout:.0f} s" if seconds is None else f"{seconds:.3f} s"


def main():
    cli = sys.argv[1]
    timeout = float(sys.argv[2]) if len(sys.argv) > 2 else 120.0
    missed = []
    memory = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=memory) as folder:
        for name, make, n, peak_target in SHAPES:
            for command in ("protect", "check"):
                # A run too short to time against the clock's tick is run larger.
                scale = 1
                while True:
                    measured = []
                    for count in (scale * n, 10 * scale * n):
                        path = os.path.join(folder, f"{count}.html")
                        with open(path, "w") as page:
                            page.write(make(count))
                        argv = ([cli, "protect", "-"] if command == "protect" else
                                [cli, "check", path])
                        seconds, peak, status = best_of(argv, path, timeout)
                        measured.append((count, os.path.getsize(path), seconds, peak, status))
                    small, size = measured[0][2], measured[1][1]
                    if small is None or small >= MEASURABLE or 10 * size > LARGEST_PAGE:
                        break
                    scale *= 10
                (_, _, small, small_peak, _), (_, size, large, peak, status) = measured
                if small is None or large is None:
                    growth = None
                else:
                    growth = large / max(small, 1e-6)
                line = (f"{command:7} {name} ({scale * n} and {10 * scale * n}, "
                        f"{size / 1024:.0f} KiB): "
                        f"{describe(small, timeout)} and {describe(large, timeout)}")
                line += f", growth {growth:.1f}" if growth is not None else ", growth unknown"
                if peak is not None:
                    line += f", peak {peak / MiB:.1f} MiB, exit {status}"
                print(line, flush=True)
                if growth is None or growth > GROWTH_TARGET:
                    missed.append(f"{command} {name}: growth")
                if small_peak is not None and peak is not None:
                    line_growth = peak / max(small_peak, 1)
                    print(f"        memory growth {line_growth:.1f}", flush=True)
                    if line_growth > GROWTH_TARGET:
                        missed.append(f"{command} {name}: memory growth")
                # A peak target is for the sizes it names, not for a run made larger.
                if peak_target is not None and scale == 1 and (peak is None or
                                                               peak > peak_target * MiB):
                    missed.append(f"{command} {name}: peak memory over {peak_target} MiB")
        for count in (300_000, 1_000_000):
            path = os.path.join(folder, "deep.html")
            with open(path, "w") as page:
                page.write("<span>" * count + "a@b.co\n")
            for argv in ([cli, "protect", "-"], [cli, "check", path]):
                seconds, peak, status = run(argv, path, timeout)
                crashed = not isinstance(status, int) or status not in (0, 1, 2, 3)
                if status == "timed out":
                    crashed = False
                    missed.append(f"{argv[1]} {count} nested span: timed out")
                print(f"{argv[1]:7} {count} nested span: {describe(seconds, timeout)}, "
                      f"exit {status}" + (", CRASHED" if crashed else ""), flush=True)
                if crashed:
                    missed.append(f"{argv[1]} {count} nested span: crashed")
    for miss in missed:
        print(f"missed: {miss}")
    print("all targets met" if not missed else f"{len(missed)} targets missed")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
