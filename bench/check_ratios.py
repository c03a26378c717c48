#!/usr/bin/env python3
"""CPU time (user + system) of `brezlin-cli check` and `protect --dry-run`
against references measured in the same run, for each page reader:
 - on address-dense pages (dense_pages.py) against
   LC_ALL=C grep -rEo '[[:alnum:]._%+-]+@[[:alnum:].-]+' over the same files
   (targets: check at most x1.5, protect --dry-run at most x2.5);
 - on real documentation, mostly pages without candidates, against `cat` of
   the files check reads there (target: at most x2).
The dense rows also give the ratio to the same grep in the C.UTF-8 locale,
which reads the bytes as UTF-8 and runs about five times slower: the speed
(52 MB/s) that the first figures against grep were measured at.
Each time is the median of RUNS runs, the commands taking turns so that all
see the same machine, all on one core (the cores of a shared machine can
differ by half); one file at a time (--jobs 1). Also the peak memory of
each command on the largest dense page, per byte of it beyond an empty page's.
Exits with 1 when a target is missed under the last reader named.

usage: check_ratios.py BREZLIN_CLI [--runs N] [--readers tree,auto] [--docs FOLDER]
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import dense_pages  # noqa: E402

GREP = ["grep", "-rEo", "[[:alnum:]._%+-]+@[[:alnum:].-]+"]
# What check reads in a folder (cli: IsCheckedFileName()).
CHECKED = {".html", ".htm", ".xhtml", ".shtml", ".js", ".css", ".json", ".webmanifest", ".xml",
           ".rss", ".atom", ".txt", ".md", ".csv", ".vcf", ".ics", ".svg"}
TARGETS = {("dense", "check"): 1.5, ("dense", "protect"): 2.5, ("docs", "check"): 2.0,
           ("docs", "protect"): 2.0}


# The core every measured command runs on.
CORE = min(os.sched_getaffinity(0))


def on_one_core():
    os.sched_setaffinity(0, {CORE})


def cpu_seconds(argv, env, out):
    """User + system seconds of one run, its output to the file `out` (grep
    stops at the first match when it writes to /dev/null); exit statuses 0,
    1 and 3 are results."""
    with open(out, "wb") as stdout:
        process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                                   stderr=subprocess.PIPE, preexec_fn=on_one_core)
        stderr = process.stderr.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode not in (0, 1, 3):
        sys.exit(f"{' '.join(argv)}: exit {process.returncode}\n{stderr.decode()[-2000:]}")
    return usage.ru_utime + usage.ru_stime


def peak_kib(argv, env, stdin_path):
    """Peak resident memory of one run, as GNU time reports it (a child's own
    rusage would count the pages of this process it was forked from)."""
    with open(stdin_path, "rb") as stdin:
        result = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, env=env, stdin=stdin,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
    return int(result.stderr.split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("cli")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--readers", default="tree,auto")
    parser.add_argument("--docs", default="/usr/share/doc/python3.11/html")
    args = parser.parse_args()
    cli = os.path.abspath(args.cli)
    docs = pathlib.Path(args.docs)
    if not docs.is_dir():
        sys.exit(f"no pages in {docs}: run scripts/deps.sh bench")
    readers = args.readers.split(",")
    memory = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=memory) as folder:
        dense = pathlib.Path(folder) / "dense"
        subprocess.run([sys.executable, dense_pages.__file__, str(dense), str(docs)], check=True,
                       stdout=subprocess.DEVNULL)
        dense_files = sorted(p for p in dense.rglob("*") if p.is_file())
        docs_files = sorted(str(p) for p in docs.rglob("*")
                            if p.is_file() and p.suffix.lower() in CHECKED)
        sizes = {"dense": sum(p.stat().st_size for p in dense_files),
                 "docs": sum(os.path.getsize(p) for p in docs_files)}
        base = dict(os.environ, LC_ALL="C")
        commands = {("dense", "grep"): (GREP + [str(dense)], base),
                    ("dense", "grep utf-8"): (GREP + [str(dense)], dict(base, LC_ALL="C.UTF-8")),
                    ("docs", "cat"): (["cat"] + docs_files, base)}
        for reader in readers:
            env = dict(base, BREZLIN_PAGE_READER=reader)
            for name, tree in (("dense", dense), ("docs", docs)):
                commands[(name, "check", reader)] = ([cli, "check", "--jobs", "1", str(tree)], env)
                commands[(name, "protect", reader)] = (
                    [cli, "protect", "--dry-run", "--jobs", "1", str(tree)], env)
        times = {key: [] for key in commands}
        out = os.path.join(folder, "out")
        for key, (argv, env) in commands.items():
            cpu_seconds(argv, env, out)  # the files into the page cache
        for _ in range(args.runs):
            for key, (argv, env) in commands.items():
                times[key].append(cpu_seconds(argv, env, out))
        median = {key: statistics.median(values) for key, values in times.items()}

        print(f"dense: {len(dense_files)} pages, {sizes['dense'] / 1e6:.1f} MB; "
              f"docs: {len(docs_files)} files, {sizes['docs'] / 1e6:.1f} MB; "
              f"median CPU of {args.runs} runs")
        print(f"{'set':6} {'command':24} {'CPU s':>7} {'MB/s':>7} {'ratio':>7} {'target':>7}"
              f" {'of utf-8 grep':>14}")
        missed = []
        for name, reference in (("dense", "grep"), ("docs", "cat")):
            ref = median[(name, reference)]
            print(f"{name:6} {reference:24} {ref:7.3f} {sizes[name] / 1e6 / ref:7.1f}")
            utf8 = median.get((name, "grep utf-8"))
            if utf8 is not None:
                print(f"{name:6} {'grep (C.UTF-8)':24} {utf8:7.3f} {sizes[name] / 1e6 / utf8:7.1f}")
            for command in ("check", "protect"):
                for reader in readers:
                    seconds = median[(name, command, reader)]
                    ratio = seconds / ref
                    target = TARGETS[(name, command)]
                    label = f"{command}{' --dry-run' if command == 'protect' else ''} {reader}"
                    of_utf8 = f" {seconds / utf8:14.2f}" if utf8 is not None else ""
                    print(f"{name:6} {label:24} {seconds:7.3f} {sizes[name] / 1e6 / seconds:7.1f}"
                          f" {ratio:7.2f} {target:7.1f}{of_utf8}")
                    if reader == readers[-1] and ratio > target:
                        missed.append(f"{name} {label}: x{ratio:.2f} > x{target}")

        largest = max(dense_files, key=lambda p: p.stat().st_size)
        empty = pathlib.Path(folder) / "empty.html"
        empty.write_text("<p>x</p>\n")
        print(f"peak memory, one page ({largest.relative_to(dense)}, "
              f"{largest.stat().st_size / 1e6:.2f} MB), beyond an empty page's:")
        for reader in readers:
            env = dict(base, BREZLIN_PAGE_READER=reader)
            for command in (["check", "-"], ["protect", "--dry-run", "-"]):
                peaks = [peak_kib([cli] + command, env, page) for page in (empty, largest)]
                per_byte = (peaks[1] - peaks[0]) * 1024 / largest.stat().st_size
                print(f"  {' '.join(command):20} {reader:5} {peaks[1] / 1024:7.1f} MiB, "
                      f"{per_byte:5.1f} bytes per page byte")
    for miss in missed:
        print(f"missed: {miss}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
