#!/usr/bin/env python3
"""ngx_http_brezlin_module in Debian's nginx, as a site runs it: the request
table of apache_test.py (as far as it applies to nginx) against static
files, PHP through php-fpm, pages from a backend behind proxy_pass, with SSI,
gunzip and gzip. nginx is started here, on free ports of 127.0.0.1, from a
scratch prefix of its own; a server block per way the site is configured
(protected, unprotected, csp, reveal, reveal-csp) stands for apache_test's
<If>s.

Usage: nginx_test.py BREZLIN_CLI NGX_HTTP_BREZLIN_MODULE
Exits 77 (skipped) when nginx, the module or php-fpm is missing."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import apache_test as shared  # noqa: E402  the table, the backend and the checks

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
MODULE = None

CASES = [case for case in shared.CASES if not case["path"].startswith("/inflated/")] + [
    # nginx's gunzip decodes only for a client that takes no gzip.
    dict(name="backend gzip, gunzip on, plain client", path="/gunzipped/index.html",
         expect="protected"),
    dict(name="backend gzip, gunzip on, gzip client", path="/gunzipped/index.html",
         headers={"Accept-Encoding": "gzip"}, expect="original", gzipped=True, log=1),
    # nginx's add_header runs before the module, so its policy is read.
    dict(name="CSP header from add_header", path="/strict/index.html", expect="protected",
         meta=b"<meta http-equiv=\"Content-Security-Policy\" "
              b"content=\"script-src 'self'; style-src 'self'\">",
         links_files=True),
    # The module runs before gzip: what is compressed is the protected page.
    dict(name="backend in pieces, gzip on", path="/compressed/index.html",
         headers={"Accept-Encoding": "gzip"}, expect="protected", gzipped=True),
]

CONFIG = """
load_module "{module}";
worker_processes 1;
{user}
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path "{root}/tmp/body";
  proxy_temp_path "{root}/tmp/proxy";
  fastcgi_temp_path "{root}/tmp/fastcgi";
  uwsgi_temp_path "{root}/tmp/uwsgi";
  scgi_temp_path "{root}/tmp/scgi";
  types {{
    text/html html shtml;
    application/xhtml+xml xhtml;
    application/json json;
    text/css css;
  }}
  default_type application/octet-stream;
  charset utf-8;
  brezlin on;
  server {{ listen 127.0.0.1:{port}; include "{root}/site.conf"; }}
  # The page as the site makes it, to compare with.
  server {{ listen 127.0.0.1:{unprotected}; brezlin off; include "{root}/site.conf"; }}
  server {{ listen 127.0.0.1:{csp}; brezlin_style csp; include "{root}/site.conf"; }}
  server {{ listen 127.0.0.1:{reveal}; brezlin_style reveal; include "{root}/site.conf"; }}
  server {{
    listen 127.0.0.1:{reveal_csp};
    brezlin_style reveal-csp;
    brezlin_script_url /assets/b.js;
    include "{root}/site.conf";
  }}
}}
"""

SITE = """
root "{site}";
location = /cp1250.html {{ charset windows-1250; }}
location = /big.html {{ brezlin_max_size 4k; }}
location /strict/ {{
  alias "{site}/";
  add_header Content-Security-Policy "script-src 'self'; style-src 'self'";
}}
location ~ \\.shtml$ {{ ssi on; }}
location ~ \\.php$ {{
  fastcgi_pass "unix:{root}/php.sock";
  fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
  fastcgi_param SCRIPT_NAME $fastcgi_script_name;
  fastcgi_param REQUEST_METHOD $request_method;
  fastcgi_param REQUEST_URI $request_uri;
  fastcgi_param QUERY_STRING $query_string;
  fastcgi_param CONTENT_TYPE $content_type;
  fastcgi_param CONTENT_LENGTH $content_length;
  fastcgi_param SERVER_PROTOCOL $server_protocol;
  fastcgi_param GATEWAY_INTERFACE CGI/1.1;
}}
location /streamed/ {{
  brezlin_max_size 4k;
  proxy_buffering off;
  proxy_pass http://127.0.0.1:{backend}/pieces/;
}}
location /backend/ {{ proxy_buffering off; proxy_pass http://127.0.0.1:{backend}/; }}
location /gunzipped/ {{ gunzip on; proxy_pass http://127.0.0.1:{backend}/gzip/; }}
location /compressed/ {{
  gzip on;
  gzip_min_length 0;
  proxy_pass http://127.0.0.1:{backend}/pieces/;
}}
"""


class Server(shared.Server):
    """Debian's nginx from a scratch prefix, with php-fpm and a backend."""

    passed_line = re.compile(rb"\[warn\].*brezlin: page passed unprotected")
    crash_line = re.compile(rb"exited on signal|\[alert\]")

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="brezlin-nginx-")
        self.processes = []
        self.error_log = os.path.join(self.root, "error.log")
        try:
            self.start_nginx()
        except BaseException:
            self.stop()
            raise

    def start_nginx(self):
        os.chmod(self.root, 0o755)
        self.site = os.path.join(self.root, "site")
        shutil.copytree(os.path.join(shared.HERE, "site"), self.site)
        with open(os.path.join(self.site, "big.html"), "wb") as file:
            file.write(shared.BIG)
        with open(os.path.join(self.site, "big-ok.html"), "wb") as file:
            file.write(shared.BIG[:3000] + b"</body></html>\n")
        os.makedirs(os.path.join(self.root, "tmp"))
        root_user = os.geteuid() == 0
        fpm_conf = os.path.join(self.root, "php-fpm.conf")
        with open(fpm_conf, "w") as file:
            file.write(shared.FPM.format(
                root=self.root, user="user = nobody\ngroup = nogroup" if root_user else ""))
        self.start([shared.fpm_binary(), "-n", "-F", "-y", fpm_conf], "php-fpm")
        for _ in range(100):
            if os.path.exists(os.path.join(self.root, "php.sock")):
                break
            time.sleep(0.1)
        self.backend_port = shared.free_port()
        backend = self.start([sys.executable, os.path.join(shared.HERE, "backend.py"),
                              str(self.backend_port), self.site], "backend")
        shared.wait_for_port(self.backend_port, backend, "the backend")
        # The server block of each style, and "off" the one that protects nothing.
        self.ports = {style: shared.free_port()
                      for style in ("strong", "off", "csp", "reveal", "reveal-csp")}
        self.port, self.unprotected = self.ports["strong"], self.ports["off"]
        with open(os.path.join(self.root, "site.conf"), "w") as file:
            file.write(SITE.format(root=self.root, site=self.site, backend=self.backend_port))
        conf = os.path.join(self.root, "nginx.conf")
        with open(conf, "w") as file:
            file.write(CONFIG.format(
                module=MODULE, root=self.root, port=self.port, unprotected=self.unprotected,
                csp=self.ports["csp"], reveal=self.ports["reveal"],
                reveal_csp=self.ports["reveal-csp"],
                user="user nobody nogroup;" if root_user else ""))
        command = [NGINX, "-p", self.root, "-c", conf, "-g",
                   f"daemon off; pid {self.root}/nginx.pid; error_log {self.error_log} warn;"]
        syntax = subprocess.run([*command, "-t"], capture_output=True, text=True)
        if syntax.returncode != 0:
            raise RuntimeError(f"nginx -t: {syntax.stderr}")
        self.httpd = self.start(command, "nginx")
        for port in self.ports.values():
            shared.wait_for_port(port, self.httpd, "nginx")

    def origins(self):
        """Where comments_browser.mjs asks for each style, and "off"."""
        return {style: f"http://127.0.0.1:{port}" for style, port in self.ports.items()}

    def restart(self):
        """A reload: the master reads its configuration, the module included,
        again, starts new workers and lets the old ones finish."""
        self.httpd.send_signal(signal.SIGHUP)

    def request(self, path, method="GET", headers=None, timed=False):
        """apache_test's headers that choose a configuration choose a server."""
        headers = dict(headers or {})
        style = headers.pop("X-Style", "strong")
        off = headers.pop("X-Unprotected", None) == "1"
        saved, self.port = self.port, self.ports["off" if off else style]
        try:
            return super().request(path, method, headers, timed)
        finally:
            self.port = saved


def main():
    global MODULE
    shared.CLI, MODULE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    missing = [what for what, there in (
        ("nginx", os.path.exists(NGINX)), ("ngx_http_brezlin_module.so", os.path.exists(MODULE)),
        ("php-fpm", shared.fpm_binary())) if not there]
    if missing:
        print(f"SKIPPED: not installed or not built: {', '.join(missing)} "
              f"(scripts/deps.sh test installs nginx-dev)")
        return shared.SKIP
    exported = subprocess.run(["nm", "-D", "--defined-only", MODULE], capture_output=True,
                              text=True, check=True).stdout.split("\n")
    names = sorted(line.split()[-1] for line in exported if line.strip())
    failures = []
    wanted = ["ngx_http_brezlin_module", "ngx_module_names", "ngx_module_order", "ngx_modules"]
    if names != wanted:
        failures.append(f"the module exports {names}, not {wanted}")
    passed = 0
    server = Server()
    try:
        for case in CASES:
            passed += shared.run_check(f"[nginx] {case['name']}",
                                       lambda case=case: shared.check_case(server, case), failures)
        for name, check in (("1,000 aborted requests", shared.check_aborts),
                            ("reloads under load", shared.check_restarts)):
            passed += shared.run_check(f"[nginx] {name}", lambda check=check: check(server),
                                       failures)
        if server.httpd.poll() is not None:
            failures.append("nginx stopped")
    finally:
        log = server.log()
        server.stop()
    if Server.crash_line.search(log):
        failures.append(f"a worker crashed or nginx alerted:\n{log.decode(errors='replace')}")
    print(f"{passed} passed, {len(failures)} failed")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
