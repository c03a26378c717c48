#!/usr/bin/env python3
"""Starts Debian's httpd with mod_brezlin and php-fpm as apache_test.py does,
puts the posts of tests/fixtures/posts/comments.html on the comment page
(site/comments.php), and runs comments_browser.mjs in Chromium against it.

Usage: apache_browser_test.py NODE BREZLIN_CLI MOD_BREZLIN [HTTPD_MODULES_DIR]
Exits 77 (skipped) when httpd, php-fpm, Chromium or the browser tests'
packages are missing."""
import json
import os
import re
import subprocess
import sys

import apache_test

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "fixtures", "posts", "comments.html")


def posts(page):
    """The markup of each post, as the site's sanitizer passed it."""
    return re.findall(r'<div class="post">(.*?)</div>\n', page, re.S)


def main():
    node, cli, module = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    if len(sys.argv) > 4:
        apache_test.MODULES = sys.argv[4]
    apache_test.CLI, apache_test.MODULE = cli, module
    chromium = os.environ.get("BREZLIN_CHROMIUM", "/usr/bin/chromium")
    missing = [what for what, there in (
        ("apache2", os.path.exists(apache_test.HTTPD)), ("mod_brezlin.so", os.path.exists(module)),
        ("php-fpm", apache_test.fpm_binary()), ("chromium", os.path.exists(chromium)),
        ("tests/browser/node_modules (npm ci --prefix tests/browser)",
         os.path.isdir(os.path.join(HERE, "..", "browser", "node_modules", "playwright-core"))))
        if not there]
    if missing:
        print(f"SKIPPED: not installed: {', '.join(missing)}")
        return apache_test.SKIP
    with open(FIXTURE, encoding="utf-8") as file:
        found = posts(file.read())
    if not found:
        print(f"FAIL: no posts found in {FIXTURE}")
        return 1
    server = apache_test.Server("event", "fpm")
    try:
        with open(os.path.join(server.site, "posts.json"), "w", encoding="utf-8") as file:
            json.dump(found, file)
        store = os.path.join(server.site, "comments.json")
        with open(store, "w") as file:
            file.write("[]")
        os.chmod(store, 0o666)  # php-fpm's pool runs as nobody under root
        status = subprocess.run([node, os.path.join(HERE, "comments_browser.mjs"), cli,
                                 f"http://127.0.0.1:{server.port}"]).returncode
        if re.search(rb"\[core:notice\].*(Segmentation|exit signal)", server.log()):
            print("FAIL: a worker crashed")
            status = 1
    finally:
        server.stop()
    return status


if __name__ == "__main__":
    sys.exit(main())
