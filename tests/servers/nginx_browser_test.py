#!/usr/bin/env python3
"""Starts Debian's nginx with ngx_http_brezlin_module and php-fpm as
nginx_test.py does, puts the posts of tests/fixtures/posts/comments.html on
the comment page (site/comments.php), and runs comments_browser.mjs in
Chromium against it, each style on the server block that has it.

Usage: nginx_browser_test.py NODE BREZLIN_CLI NGX_HTTP_BREZLIN_MODULE
Exits 77 (skipped) when nginx, the module, php-fpm, Chromium or the browser
tests' packages are missing."""
import os
import sys

import apache_test as shared
import comments_browser
import nginx_test


def main():
    node, cli, module = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    shared.CLI, nginx_test.MODULE = cli, module
    return comments_browser.run(node, cli, (
        ("nginx", os.path.exists(nginx_test.NGINX)),
        ("ngx_http_brezlin_module.so", os.path.exists(module)),
        ("php-fpm", shared.fpm_binary())), nginx_test.Server)


if __name__ == "__main__":
    sys.exit(main())
