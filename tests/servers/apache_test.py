#!/usr/bin/env python3
"""mod_brezlin in Debian's httpd, as a site runs it: one table of requests
and what must come back, run against each way a site serves pages (static
files, PHP through php-fpm under the event MPM and through mod_php under
prefork, pages from a backend behind mod_proxy). Each httpd is started here,
on a free port of 127.0.0.1, from a scratch ServerRoot of its own.

Usage: apache_test.py BREZLIN_CLI MOD_BREZLIN [HTTPD_MODULES_DIR]
Exits 77 (skipped) when httpd, a module it needs, or php-fpm is missing."""
import gzip
import http.client
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77
PAUSE = 0.4  # the backend's pause between pieces (backend.py)
PASSED_LINE = re.compile(rb"\[brezlin:warn\].*page passed unprotected")

CLI = MODULE = None
MODULES = "/usr/lib/apache2/modules"
HTTPD = shutil.which("apache2") or "/usr/sbin/apache2"

# A page over the size limit that <Location /big.html> sets (BrezlinMaxSize 4K).
BIG = (b"<!DOCTYPE html><html><head><title>Big</title></head><body>\n" +
       b"".join(b"<p>Line %d of a long page: write to heidi@example.org.</p>\n" % n
                for n in range(200)) + b"</body></html>\n")


def cli(*args, stdin=b""):
    return subprocess.run([CLI, *args], input=stdin, capture_output=True, check=True).stdout


def protect(page, style="strong", extra=()):
    return cli("protect", "--style", style, *extra, "-", stdin=page)


def without(page, inserted, protected_with):
    """What the library writes for `page` when told what `inserted` (a meta
    element placed in its head) tells it, less that element: the response
    header that says the same must have the same effect."""
    head = page.index(b"<head>") + len(b"<head>")
    out = protect(page[:head] + inserted + page[head:], *protected_with)
    assert out.count(inserted) == 1, "the meta element did not pass as it was"
    return out.replace(inserted, b"", 1)


# Each case: a request, and what its response must be. `expect` is
#   "protected"  the body is what brezlin-cli protect writes for the page
#                as the server sends it unprotected (X-Unprotected: 1)
#   "original"   the body is the page as the server sends it unprotected
#   "passed"     what went out before the page reached BrezlinMaxSize (4K)
#                stays out, protected; from there on the page is as it came
# `log` is how many "page passed unprotected" lines the request adds;
# `streams` that the first bytes must come before the backend has ended;
# `core` marks what a case needs of the library beyond buffering a page.
CASES = [
    dict(name="static page", path="/index.html", expect="protected"),
    dict(name="static page, HEAD", path="/index.html", method="HEAD", expect="head"),
    dict(name="static page, 304 on its weak ETag", path="/index.html", expect="304"),
    dict(name="static page, Range", path="/index.html", headers={"Range": "bytes=10-99"},
         expect="range"),
    dict(name="JSON untouched", path="/data.json", expect="original"),
    dict(name="CSS untouched", path="/style.css", expect="original"),
    dict(name="XHTML untouched", path="/notes.xhtml", expect="original"),
    dict(name="Cache-Control: no-transform", path="/no-transform.php", expect="original"),
    dict(name="charset from Content-Type, no meta", path="/cp1250.html", expect="protected",
         meta=b'<meta charset="windows-1250">', core="charset"),
    dict(name="CSP header blocking inline script", path="/csp.php", expect="protected",
         meta=b"<meta http-equiv=\"Content-Security-Policy\" "
              b"content=\"script-src 'self'; style-src 'self'\">",
         links_files=True, core="content_security_policy"),
    dict(name="BrezlinStyle csp", path="/index.html", headers={"X-Style": "csp"},
         expect="protected", style="csp", links_files=True),
    dict(name="BrezlinStyle reveal", path="/index.html", headers={"X-Style": "reveal"},
         expect="protected", style="reveal"),
    dict(name="BrezlinStyle reveal-csp, BrezlinScriptURL", path="/index.html",
         headers={"X-Style": "reveal-csp"}, expect="protected", style="reveal-csp",
         extra=("--script-url", "/assets/b.js"), links_files=True),
    dict(name="the csp script", path="/brezlin.js", expect="file", file=("script",)),
    dict(name="the csp stylesheet", path="/brezlin.css", expect="file", file=("stylesheet",)),
    dict(name="the reveal-csp script at its URL", path="/assets/b.js",
         headers={"X-Style": "reveal-csp"}, expect="file", file=("script", "--style", "reveal")),
    dict(name="the csp script, 304", path="/brezlin.js", expect="304"),
    dict(name="SSI: the including page protected once", path="/ssi.shtml", expect="protected"),
    dict(name="over BrezlinMaxSize, static", path="/big.html", expect="original", log=1),
    dict(name="over BrezlinMaxSize, streamed", path="/streamed/big.html", expect="passed",
         log=1),
    dict(name="PHP", path="/hello.php", expect="protected"),
    dict(name="backend in pieces", path="/backend/pieces/index.html", expect="protected"),
    dict(name="backend in pieces, streamed", path="/backend/pieces/big-ok.html",
         expect="protected", streams=True, core="streaming"),
    dict(name="backend gzip, no INFLATE", path="/backend/gzip/index.html",
         headers={"Accept-Encoding": "gzip"}, expect="original", log=1),
    dict(name="backend gzip, INFLATE;BREZLIN;DEFLATE", path="/inflated/index.html",
         headers={"Accept-Encoding": "gzip"}, expect="protected", gzipped=True),
    dict(name="backend gzip, INFLATE;BREZLIN;DEFLATE, plain client", path="/inflated/index.html",
         expect="protected"),
    dict(name="event stream", path="/backend/events", expect="original", streams=True),
]

CONFIG = """
ServerRoot "{root}"
Listen 127.0.0.1:{port}
ServerName 127.0.0.1
PidFile "{root}/httpd.pid"
ErrorLog "{root}/error.log"
LogLevel warn
DefaultRuntimeDir "{root}"
Mutex file:{root} default
{user}
LoadModule mpm_{mpm}_module "{modules}/mod_mpm_{mpm}.so"
{mpm_config}
LoadModule authz_core_module "{modules}/mod_authz_core.so"
LoadModule mime_module "{modules}/mod_mime.so"
LoadModule alias_module "{modules}/mod_alias.so"
LoadModule include_module "{modules}/mod_include.so"
LoadModule filter_module "{modules}/mod_filter.so"
LoadModule deflate_module "{modules}/mod_deflate.so"
LoadModule proxy_module "{modules}/mod_proxy.so"
LoadModule proxy_http_module "{modules}/mod_proxy_http.so"
{php}
LoadModule brezlin_module "{module}"

TypesConfig /dev/null
AddType "text/html; charset=utf-8" .html .shtml
AddType application/xhtml+xml .xhtml
AddType application/json .json
AddType text/css .css
AddOutputFilter INCLUDES .shtml
DocumentRoot "{site}"
<Directory "{site}">
  Require all granted
  Options +Includes
</Directory>

BrezlinProtect On
<Files "cp1250.html">
  ForceType "text/html; charset=windows-1250"
</Files>
<Location "/big.html">
  BrezlinMaxSize 4K
</Location>
ProxyPass "/streamed/" "http://127.0.0.1:{backend}/pieces/"
<Location "/streamed/">
  BrezlinMaxSize 4K
</Location>
ProxyPass "/backend/" "http://127.0.0.1:{backend}/"
ProxyPass "/inflated/" "http://127.0.0.1:{backend}/gzip/"
<Location "/inflated/">
  SetOutputFilter INFLATE;BREZLIN;DEFLATE
</Location>
<If "%{{HTTP:X-Style}} == 'csp'">
  BrezlinStyle csp
</If>
<If "%{{HTTP:X-Style}} == 'reveal'">
  BrezlinStyle reveal
</If>
<If "%{{HTTP:X-Style}} == 'reveal-csp'">
  BrezlinStyle reveal-csp
  BrezlinScriptURL /assets/b.js
</If>
# The page as the site makes it, to compare with.
<If "%{{HTTP:X-Unprotected}} == '1'">
  BrezlinProtect Off
</If>
"""

# ServerLimit 2: a graceful restart starts the new worker beside the old one
# finishing its requests, as with Debian's defaults (with 1, new connections
# wait until the old one has ended and the parent's next round).
EVENT = """StartServers 1
ServerLimit 2
ThreadLimit 16
ThreadsPerChild 16
MaxRequestWorkers 16
MinSpareThreads 1
MaxSpareThreads 32"""

PREFORK = """StartServers 2
MinSpareServers 1
MaxSpareServers 4
MaxRequestWorkers 4"""

FPM = """[global]
pid = {root}/php-fpm.pid
error_log = {root}/php-fpm.log
daemonize = no
[site]
listen = {root}/php.sock
listen.mode = 0666
pm = static
pm.max_children = 2
{user}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, what):
    for _ in range(100):
        if process.poll() is not None:
            raise RuntimeError(f"{what} stopped as it started")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"{what} did not start")


class Server:
    """Debian's httpd from a scratch ServerRoot, with a backend beside it."""

    passed_line = PASSED_LINE  # what the module logs for a page it passes
    crash_line = re.compile(rb"\[core:notice\].*(Segmentation|exit signal)")

    def __init__(self, mpm, php):
        self.root = tempfile.mkdtemp(prefix="brezlin-httpd-")
        self.processes = []
        self.error_log = os.path.join(self.root, "error.log")
        try:
            self.start_all(mpm, php)
        except BaseException:
            self.stop()
            raise

    def start_all(self, mpm, php):
        os.chmod(self.root, 0o755)
        self.site = os.path.join(self.root, "site")
        shutil.copytree(os.path.join(HERE, "site"), self.site)
        with open(os.path.join(self.site, "big.html"), "wb") as file:
            file.write(BIG)
        with open(os.path.join(self.site, "big-ok.html"), "wb") as file:
            file.write(BIG[:3000] + b"</body></html>\n")
        self.port, self.backend_port = free_port(), free_port()
        root_user = os.geteuid() == 0
        php_config = ""
        if php == "fpm":
            fpm_conf = os.path.join(self.root, "php-fpm.conf")
            with open(fpm_conf, "w") as file:
                file.write(FPM.format(root=self.root,
                                      user="user = nobody\ngroup = nogroup" if root_user else ""))
            self.start([fpm_binary(), "-n", "-F", "-y", fpm_conf], "php-fpm")
            sock = os.path.join(self.root, "php.sock")
            for _ in range(100):
                if os.path.exists(sock):
                    break
                time.sleep(0.1)
            php_config = (f'LoadModule proxy_fcgi_module "{MODULES}/mod_proxy_fcgi.so"\n'
                          f'<FilesMatch "\\.php$">\n'
                          f'  SetHandler "proxy:unix:{sock}|fcgi://localhost"\n</FilesMatch>')
        else:
            php_config = (f'LoadModule php_module "{MODULES}/libphp8.2.so"\n'
                          f'<FilesMatch "\\.php$">\n  SetHandler application/x-httpd-php\n'
                          f'</FilesMatch>')
        backend = self.start([sys.executable, os.path.join(HERE, "backend.py"),
                              str(self.backend_port), self.site], "backend")
        wait_for_port(self.backend_port, backend, "the backend")
        self.conf = conf = os.path.join(self.root, "httpd.conf")
        with open(conf, "w") as file:
            file.write(CONFIG.format(
                root=self.root, port=self.port, modules=MODULES, module=MODULE, site=self.site,
                backend=self.backend_port, mpm=mpm, mpm_config=EVENT if mpm == "event" else PREFORK,
                php=php_config, user="User nobody\nGroup nogroup" if root_user else ""))
        syntax = subprocess.run([HTTPD, "-d", self.root, "-f", conf, "-t"], capture_output=True,
                                text=True)
        if syntax.returncode != 0:
            raise RuntimeError(f"httpd -t: {syntax.stderr}")
        self.httpd = self.start([HTTPD, "-d", self.root, "-f", conf, "-D", "FOREGROUND"],
                                "httpd")
        wait_for_port(self.port, self.httpd, "httpd")

    def start(self, command, what):
        # A session of its own: prefork stops its children by signalling
        # its whole process group, which would be ours.
        process = subprocess.Popen(command, stdout=subprocess.PIPE if what == "backend" else
                                   subprocess.DEVNULL, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        self.processes.append(process)
        if what == "backend":
            process.stdout.readline()
        return process

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def log(self):
        try:
            with open(self.error_log, "rb") as file:
                return file.read()
        except FileNotFoundError:
            return b""

    def request(self, path, method="GET", headers=None, timed=False):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        started = time.monotonic()
        connection.request(method, path, headers=headers or {})
        response = connection.getresponse()
        first = None
        body = b""
        if timed:
            while chunk := response.read1(65536):
                if first is None:
                    first = time.monotonic() - started
                body += chunk
        else:
            body = response.read()
        total = time.monotonic() - started
        connection.close()
        return response, body, first, total

    def origins(self):
        """Where comments_browser.mjs asks for every configuration: here one
        server, whose <If>s read its headers."""
        return f"http://127.0.0.1:{self.port}"

    def workers(self):
        return set(map(int, subprocess.run(["pgrep", "-P", str(self.httpd.pid)],
                                           capture_output=True, text=True).stdout.split()))

    def worker_pid(self):
        children = self.workers()
        return children.pop() if len(children) == 1 else None

    def restart(self):
        """A graceful restart, as an admin asks for one: httpd unloads the
        module and loads it again, then replaces its workers."""
        subprocess.run([HTTPD, "-d", self.root, "-f", self.conf, "-k", "graceful"],
                       capture_output=True, check=True)


def fpm_binary():
    for name in ("php-fpm", "php-fpm8.2"):
        found = shutil.which(name) or (os.path.exists(f"/usr/sbin/{name}") and f"/usr/sbin/{name}")
        if found:
            return found
    return None


def check_case(server, case):
    """Returns what is wrong with the response, or None."""
    path, method = case["path"], case.get("method", "GET")
    headers = dict(case.get("headers", {}))
    before = len(server.log())
    style = case.get("style", "strong")
    extra = case.get("extra", ())
    expect = case["expect"]
    if expect not in ("file", "304"):
        # Asked for whole and as it is, however the case asks for it.
        plain = {name: value for name, value in headers.items() if name == "X-Style"}
        original, original_body, _, _ = server.request(path, headers={**plain, "X-Unprotected": "1"})
        if original.status != 200:
            return f"unprotected: status {original.status}"
    if expect == "304":
        first, _, _, _ = server.request(path, headers=headers)
        etag = first.getheader("ETag")
        response, body, _, _ = server.request(path, headers={**headers, "If-None-Match": etag})
        if response.status != 304 or body:
            return f"If-None-Match {etag}: status {response.status}, {len(body)} bytes"
        return None

    timed = case.get("streams", False)
    response, body, first, total = server.request(path, method, headers, timed=timed)
    if response.status not in (200, 206):
        return f"status {response.status}"
    if case.get("gzipped"):
        if response.getheader("Content-Encoding") != "gzip":
            return "not gzip-encoded"
        body = gzip.decompress(body)
    if expect == "original" and case.get("path").startswith("/backend/gzip/"):
        original_body = gzip.compress(gzip.decompress(original_body), mtime=0)
    if "meta" in case:
        wanted = without(original_body, case["meta"], (style, extra))
    elif expect in ("protected", "head", "range"):
        wanted = protect(original_body, style, extra)
    elif expect == "file":
        wanted = cli(*case["file"])
    else:
        wanted = original_body

    length = response.getheader("Content-Length")
    if expect == "head":
        get, get_body, _, _ = server.request(path, headers=headers)
        for name in ("Content-Type", "Content-Length", "ETag"):
            if response.getheader(name) != get.getheader(name):
                return f"HEAD {name}: {response.getheader(name)}, GET: {get.getheader(name)}"
        if body:
            return "HEAD sent a body"
        return None
    if expect == "range":
        if response.status == 206:
            wanted = wanted[10:100]
        elif response.status != 200:
            return f"status {response.status}"
    if expect == "passed":
        tail = original_body[4096:]
        if not body.endswith(tail) or body == original_body:
            return f"not protected up to the limit and as it came past it ({len(body)} bytes)"
        wanted = body
    if body != wanted:
        return (f"body differs ({len(body)} bytes, wanted {len(wanted)}):\n"
                f"--- got\n{body[:600]!r}\n--- wanted\n{wanted[:600]!r}")
    if length is not None and int(length) != len(body) and not case.get("gzipped"):
        return f"Content-Length {length} for {len(body)} bytes"
    if expect in ("protected", "range"):
        etag = response.getheader("ETag")
        if etag and not etag.startswith("W/"):
            return f"strong ETag {etag} on a changed page"
        check = subprocess.run([CLI, "check", "-"], input=body, capture_output=True)
        if check.returncode != 0:
            return f"brezlin-cli check - exits {check.returncode}: {check.stdout!r}"
    if case.get("links_files"):
        script = case.get("extra", ("", "/brezlin.js"))[1].encode()
        if script not in body:
            return f"the page does not link {script!r}"
    if timed and first is not None and first > total - PAUSE:
        return f"first bytes after {first:.2f} s of {total:.2f} s: not streamed"
    time.sleep(0.05)
    lines = len(server.passed_line.findall(server.log()[before:]))
    if lines != case.get("log", 0):
        return f"{lines} 'page passed unprotected' lines in the error log, wanted {case.get('log', 0)}"
    return None


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"VmRSS:\s+(\d+)", status.read()).group(1))


def abort(port, path, after_headers):
    """A client that asks for a page and goes away before it has it."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        if after_headers:
            s.recv(1)


def check_aborts(server):
    """1,000 clients that leave mid-page: the worker keeps no file or memory."""
    pid = server.worker_pid()
    if pid is None:
        return "no single worker process to watch"
    with open(os.path.join(server.site, "large.html"), "wb") as file:
        file.write(BIG)
    paths = ["/large.html", "/backend/pieces/big-ok.html"]

    def run(count):
        threads = []
        for n in range(count):
            path = paths[0] if n % 20 else paths[1]
            thread = threading.Thread(target=abort, args=(server.port, path, n % 2 == 0))
            thread.start()
            threads.append(thread)
            if len(threads) >= 8:
                threads.pop(0).join()
        for thread in threads:
            thread.join()
        time.sleep(PAUSE * 5 + 0.5)  # the backend's pieces run out

    run(100)
    fds_before, rss_before = fds(pid), rss_kb(pid)
    run(1000)
    fds_after, rss_after = fds(pid), rss_kb(pid)
    if server.worker_pid() != pid:
        return "the worker process changed (it died)"
    print(f"    worker fds {fds_before} -> {fds_after}, VmRSS {rss_before} -> {rss_after} kB")
    if fds_after != fds_before:
        return f"worker fds {fds_before} before, {fds_after} after"
    if rss_after - rss_before > 8 * 1024:
        return f"worker VmRSS grew from {rss_before} to {rss_after} kB"
    return None


SERIOUS_LINE = re.compile(rb"\[(?:[a-z_]+:)?(?:emerg|alert|crit)\]")


def check_restarts(server, paths=("/index.html", "/hello.php"),
                   slow="/backend/pieces/big-ok.html", restarts=3):
    """Clients that keep asking for protected pages, over kept-alive and
    fresh connections, while the server restarts gracefully: every request
    gets the whole protected page, the slow one (1.6 s, streamed through the
    module) that each restart finds half sent included. A kept-alive
    connection the server closes between two requests is asked again once
    on a new one, as clients do; an answer is never asked again."""
    wanted = {}
    for path in (*paths, slow):
        response, body, _, _ = server.request(path, headers={"X-Unprotected": "1"})
        wanted[path] = protect(body)
        if response.status != 200 or wanted[path] == body:
            return f"{path}: status {response.status} unprotected, or nothing to protect on it"
    log_before = len(server.log())
    stop = threading.Event()
    lock = threading.Lock()
    counts = dict(requests=0, retried=0)
    problems = []

    def answer(connection, path):
        """(status, body), or None when the connection ends before any answer."""
        try:
            connection.request("GET", path)
            response = connection.getresponse()
        except ConnectionError:  # http.client's RemoteDisconnected is one
            connection.close()
            return None
        return response.status, response.read()  # a page cut short raises

    def client(n, paths, keep_alive):
        connection = None
        while not stop.is_set():
            path = paths[n % len(paths)]
            n += 1
            if connection is None or not keep_alive:
                connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
            kept = connection.sock is not None
            try:
                got = answer(connection, path)
                if got is None and kept:
                    with lock:
                        counts["retried"] += 1
                    got = answer(connection, path)  # reconnects: the socket was closed
                if got is None:
                    raise ConnectionError("closed without an answer on a new connection")
                status, body = got
                problem = (f"status {status}" if status != 200 else
                           None if body == wanted[path] else
                           f"{len(body)} bytes, not the {len(wanted[path])} of the protected page")
            except Exception as error:
                problem = f"{type(error).__name__}: {error}"
                connection.close()
            if not keep_alive:
                connection.close()
            with lock:
                counts["requests"] += 1
                if problem:
                    kind = "kept-alive" if keep_alive else "new"
                    problems.append(f"{path} ({kind} connection): {problem}")
        connection.close()

    threads = [threading.Thread(target=client, args=(n, paths, n % 2 == 0)) for n in range(4)]
    threads.append(threading.Thread(target=client, args=(0, (slow,), False)))
    for thread in threads:
        thread.start()
    done = 0
    try:
        for _ in range(restarts):
            time.sleep(0.5)
            old = server.workers()
            server.restart()
            for _ in range(100):  # new workers, with the module loaded again, take over
                if server.workers() - old:
                    break
                time.sleep(0.1)
            else:
                problems.append(f"no new worker 10 s after a restart (only {sorted(old)})")
                break
            done += 1
        time.sleep(0.5)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    print(f"    {counts['requests']} requests, {done} restarts, "
          f"{counts['retried']} asked again after a kept-alive connection closed, "
          f"{len(problems)} failed")
    if problems:
        return (f"{len(problems)} of {counts['requests']} requests failed: " +
                "; ".join(problems[:5]))
    for path in paths:
        response, body, _, _ = server.request(path)
        if response.status != 200 or body != wanted[path]:
            return f"{path} after the restarts: status {response.status}, {len(body)} bytes"
    time.sleep(0.1)
    log = server.log()[log_before:]
    bad = [line for line in log.splitlines()
           if server.crash_line.search(line) or SERIOUS_LINE.search(line)]
    if bad:
        return "the error log says:\n" + b"\n".join(bad).decode(errors="replace")
    return None


def run_check(label, run, failures):
    """Runs one check of a server test, says how it went and keeps its
    problem in `failures`: 1 when it passed, else 0."""
    try:
        problem = run()
    except Exception as error:  # a check that cannot run is a failure of its own
        problem = f"{type(error).__name__}: {error}"
    if problem:
        failures.append(f"{label}: {problem}")
        print(f"FAIL {label}: {problem}")
        return 0
    print(f"ok   {label}")
    return 1


def main():
    global CLI, MODULE, MODULES
    CLI, MODULE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if len(sys.argv) > 3:
        MODULES = sys.argv[3]
    missing = [what for what, there in (
        ("apache2", os.path.exists(HTTPD)), ("mod_brezlin.so", os.path.exists(MODULE)),
        ("php-fpm", fpm_binary()), ("libapache2-mod-php", os.path.exists(f"{MODULES}/libphp8.2.so")),
        ("mod_proxy_http", os.path.exists(f"{MODULES}/mod_proxy_http.so"))) if not there]
    if missing:
        print(f"SKIPPED: not installed: {', '.join(missing)} (scripts/deps.sh test)")
        return SKIP
    exported = subprocess.run(["nm", "-D", "--defined-only", MODULE], capture_output=True,
                              text=True, check=True).stdout.split("\n")
    names = sorted(line.split()[-1] for line in exported if line.strip())
    failures = []
    if names != ["brezlin_module"]:
        failures.append(f"mod_brezlin.so exports {names}, not brezlin_module alone")
    passed = 0
    for mpm, php in (("event", "fpm"), ("prefork", "mod_php")):
        server = Server(mpm, php)
        try:
            for case in CASES:
                label = f"[{mpm}/{php}] {case['name']}"
                try:
                    problem = check_case(server, case)
                except Exception as error:  # a case that cannot run is a failure of its own
                    problem = f"{type(error).__name__}: {error}"
                if problem:
                    needs = f" (needs the library's {case['core']})" if "core" in case else ""
                    failures.append(f"{label}{needs}: {problem}")
                    print(f"FAIL {label}{needs}: {problem}")
                else:
                    passed += 1
                    print(f"ok   {label}")
            checks = [("graceful restarts under load", check_restarts)]
            if mpm == "event":
                checks.insert(0, ("1,000 aborted requests", check_aborts))
            for name, check in checks:
                passed += run_check(f"[{mpm}/{php}] {name}", lambda check=check: check(server),
                                    failures)
            if server.httpd.poll() is not None:
                failures.append(f"[{mpm}/{php}] httpd stopped")
        finally:
            log = server.log()
            server.stop()
        if Server.crash_line.search(log):
            failures.append(f"[{mpm}/{php}] a worker crashed:\n{log.decode(errors='replace')}")
    print(f"{passed} passed, {len(failures)} failed")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
