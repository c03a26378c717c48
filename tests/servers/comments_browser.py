"""What apache_browser_test.py and nginx_browser_test.py share: the posts of
tests/fixtures/posts/comments.html put on the comment page
(site/comments.php) of the server the test starts, an empty comment store
beside it, and comments_browser.mjs run in Chromium against it."""
import json
import os
import re
import subprocess

from apache_test import SKIP

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "fixtures", "posts", "comments.html")


def posts(page):
    """The markup of each post, as the site's sanitizer passed it."""
    return re.findall(r'<div class="post">(.*?)</div>\n', page, re.S)


def prepare(site, found):
    with open(os.path.join(site, "posts.json"), "w", encoding="utf-8") as file:
        json.dump(found, file)
    store = os.path.join(site, "comments.json")
    with open(store, "w") as file:
        file.write("[]")
    os.chmod(store, 0o666)  # php-fpm's pool runs as nobody under root


def run(node, cli, needs, start):
    """needs: (what, installed) pairs of the server's own; start() returns
    a Server of apache_test's kind whose origins() says where
    comments_browser.mjs reaches each configuration."""
    chromium = os.environ.get("BREZLIN_CHROMIUM", "/usr/bin/chromium")
    missing = [what for what, there in [*needs, ("chromium", os.path.exists(chromium)), (
        "tests/browser/node_modules (npm ci --prefix tests/browser)",
        os.path.isdir(os.path.join(HERE, "..", "browser", "node_modules", "playwright-core")))]
        if not there]
    if missing:
        print(f"SKIPPED: not installed or not built: {', '.join(missing)}")
        return SKIP
    with open(FIXTURE, encoding="utf-8") as file:
        found = posts(file.read())
    if not found:
        print(f"FAIL: no posts found in {FIXTURE}")
        return 1
    server = start()
    try:
        prepare(server.site, found)
        origins = server.origins()
        status = subprocess.run([node, os.path.join(HERE, "comments_browser.mjs"), cli,
                                 origins if isinstance(origins, str) else json.dumps(origins)
                                 ]).returncode
        if server.crash_line.search(server.log()):
            print(f"FAIL: a worker crashed:\n{server.log().decode(errors='replace')}")
            status = 1
    finally:
        server.stop()
    return status
