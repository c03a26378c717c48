#!/usr/bin/env python3
"""Writes address-dense pages made from real documentation: about one address
per 200 bytes of body text, mixed as real pages hold them (most plain in
text, some mail links, a few split by inline tags or written with character
references or percent-encoding). The same source gives the same bytes.

usage: dense_pages.py OUT_FOLDER [SOURCE_FOLDER] [PAGES]
The default source is Python's documentation (scripts/deps.sh bench installs
it), 200 pages: about 25 MB.
"""
import hashlib
import pathlib
import random
import re
import sys

GAP = (120, 280)  # bytes of text between two addresses, drawn evenly

FIRST = ["anna", "jan", "piotr", "maria", "guido", "ola", "tomasz", "eva", "li.wei", "noor",
         "kasia", "marek", "zofia", "hans", "ines", "raj", "yuki", "omar", "lena", "pablo"]
LAST = ["kowalski", "nowak", "van.rossum", "smith", "mueller", "garcia", "chen", "dubois",
        "silva", "novak", "ivanova", "tanaka", "haddad", "berg", "rossi"]
ROLES = ["info", "help", "security", "webmaster", "python-dev", "docs", "press", "sales",
         "no-reply", "admin", "bugs", "list-owner"]
DOMAINS = ["example.org", "example.com", "mail.example.net", "lists.python.org", "python.org",
           "docs.example.co.uk", "uni-warszawa.edu.pl", "debian.org", "gmail.com",
           "posteo.de", "firma.com.pl", "dept.cs.example.edu"]

# Tokens of a page: comments, raw-text elements, tags, and text between them.
TOKENS = re.compile(r"<!--.*?-->|<(script|style|textarea|title)\b.*?</\1\s*>|<[^>]*>|[^<]+",
                    re.S | re.I)
OPEN_A = re.compile(r"<a[\s>]", re.I)
CLOSE_A = re.compile(r"</a\s*>", re.I)


def address(rng):
    kind = rng.random()
    if kind < 0.45:
        local = rng.choice(FIRST) + "." + rng.choice(LAST)
    elif kind < 0.7:
        local = rng.choice(FIRST)
    elif kind < 0.9:
        local = rng.choice(ROLES)
    else:
        local = f"{rng.choice(FIRST)}+{rng.choice(ROLES)}{rng.randrange(100)}"
    return local, rng.choice(DOMAINS)


def written(rng, in_link):
    """One address as a page might write it."""
    local, domain = address(rng)
    plain = f"{local}@{domain}"
    kind = rng.random()
    if kind < 0.68 or (in_link and kind < 0.88):
        return plain
    if kind < 0.80:
        text = plain if rng.random() < 0.6 else local.split(".")[0].title()
        return f'<a href="mailto:{plain}">{text}</a>'
    if kind < 0.82:
        return f'<a href="mailto:{local}%40{domain}?subject=Docs">write to us</a>'
    if kind < 0.88:
        at = rng.choice(["&#64;", "&#x40;", "&commat;"])
        dot = domain.rfind(".")
        tail = domain[:dot] + rng.choice([".", "&#46;", "&period;"]) + domain[dot + 1:]
        return f"{local}{at}{tail}"
    shape = rng.random()
    if shape < 0.4:
        return f"{local}<span>@</span>{domain}"
    if shape < 0.7:
        return f"<code>{local}</code>@<code>{domain}</code>"
    return f"{local}@<b>{domain}</b>"


def densify(text, seed):
    rng = random.Random(seed)
    body = text.lower().find("<body")
    if body < 0:
        return text
    out = [text[:body]]
    links = 0  # open <a> elements
    until_next = rng.randint(*GAP)
    for match in TOKENS.finditer(text, body):
        token = match.group(0)
        if token.startswith("<"):
            if OPEN_A.match(token):
                links += 1
            elif CLOSE_A.match(token):
                links = max(0, links - 1)
            out.append(token)
            continue
        # Only after white space, which no reference holds.
        at = 0
        while len(token) - at > until_next:
            space = token.find(" ", at + until_next)
            if space < 0:
                break
            out.append(token[at:space + 1])
            out.append(written(rng, links > 0) + " ")
            at = space + 1
            until_next = rng.randint(*GAP)
        until_next -= len(token) - at
        out.append(token[at:])
    return "".join(out)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = pathlib.Path(sys.argv[1])
    source = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else "/usr/share/doc/python3.11/html")
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    if not source.is_dir():
        sys.exit(f"no pages in {source}: run scripts/deps.sh bench")
    # Pages of some size, not the generated indexes, in an order that does
    # not follow the folders: a spread of the whole documentation.
    pages = [p for p in source.rglob("*.html")
             if p.stat().st_size >= 35_000 and not p.name.startswith(("genindex", "contents"))]
    key = lambda p: hashlib.sha256(str(p.relative_to(source)).encode()).hexdigest()
    pages = sorted(pages, key=key)[:count]
    total = 0
    for page in pages:
        name = str(page.relative_to(source))
        dense = densify(page.read_bytes().decode("utf-8"), name).encode("utf-8")
        target = out / name
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(dense)
        total += len(dense)
    print(f"{len(pages)} pages, {total} bytes in {out}")


if __name__ == "__main__":
    main()
