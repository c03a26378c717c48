#!/usr/bin/env python3
"""Starts Debian's httpd with mod_brezlin and php-fpm as apache_test.py does,
puts the posts of tests/fixtures/posts/comments.html on the comment page
(site/comments.php), and runs comments_browser.mjs in Chromium against it.

Usage: apache_browser_test.py NODE BREZLIN_CLI MOD_BREZLIN [HTTPD_MODULES_DIR]
Exits 77 (skipped) when httpd, php-fpm, Chromium or the browser tests'
packages are missing."""
import os
import sys

import apache_test
import comments_browser


def main():
    node, cli, module = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    if len(sys.argv) > 4:
        apache_test.MODULES = sys.argv[4]
    apache_test.CLI, apache_test.MODULE = cli, module
    return comments_browser.run(node, cli, (
        ("apache2", os.path.exists(apache_test.HTTPD)), ("mod_brezlin.so", os.path.exists(module)),
        ("php-fpm", apache_test.fpm_binary())), lambda: apache_test.Server("event", "fpm"))


if __name__ == "__main__":
    sys.exit(main())
