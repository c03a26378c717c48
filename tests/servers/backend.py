#!/usr/bin/env python3
"""A backend for httpd's mod_proxy in the server tests: it sends the pages of
a folder the ways application servers do.

  /pieces/NAME   the page in four pieces, a pause after each, no length
  /gzip/NAME     the page gzip-encoded, as a backend that compresses
  /events        a text/event-stream, an event at a time with pauses

Usage: backend.py PORT FOLDER"""
import gzip
import http.server
import os
import sys
import time

PAUSE = float(os.environ.get("BACKEND_PAUSE", "0.4"))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, format, *args):
        pass

    def page(self, name):
        path = os.path.join(self.server.folder, os.path.basename(name))
        with open(path, "rb") as file:
            return file.read()

    def do_GET(self):
        parts = self.path.split("/", 2)
        kind = parts[1] if len(parts) > 1 else ""
        try:
            if kind == "pieces":
                body = self.page(parts[2])
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.end_headers()
                step = max(1, len(body) // 4 + 1)
                for start in range(0, len(body), step):
                    self.wfile.write(body[start:start + step])
                    self.wfile.flush()
                    time.sleep(PAUSE)
            elif kind == "gzip":
                body = gzip.compress(self.page(parts[2]), mtime=0)
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Encoding", "gzip")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            elif kind == "events":
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Cache-Control", "no-cache")
                self.end_headers()
                for number in range(3):
                    self.wfile.write(b"data: event %d from grace@example.org\n\n" % number)
                    self.wfile.flush()
                    time.sleep(PAUSE)
            else:
                self.send_error(404)
        except FileNotFoundError:
            self.send_error(404)
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    port, folder = int(sys.argv[1]), sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.folder = folder
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
