#!/usr/bin/env python3
"""A small update server for the configuration program's tests.

It serves the files below --root on three listeners of [::1], each on a port
of the system's choice:

    tls    HTTPS with --cert/--key (the configured update server)
    other  HTTPS with the same certificate on another port (another origin)
    plain  HTTP (a base that a target's information text names)

When all three listen, it writes "tls=<port> other=<port> plain=<port>" to
--ready. Every request is appended to --log as one line of tab-separated
fields, written before it is answered:

    listener  method  path  query  authorization  host  cookie

(the path and the query as they arrived, still percent-encoded; "-" for a
missing query, Authorization or Cookie header).

--rules names a JSON file read again for every request: an object whose keys
are request paths (percent-encoded, without the query) and whose values say
how to answer that path instead of serving the file:

    {"status": 404}              answer with this status and an empty body
    {"delay": 1.5}               wait this many seconds first
    {"silent": true}             read the request and never answer
    {"redirect": "<url>"}        answer 302 with this Location
    {"rate": 65536}              send the body at about this many bytes a second
    {"trickle": 0.5}             send the body one byte at a time, this many
                                 seconds apart
    {"drop": 0.5}                read the request, wait this many seconds and
                                 close the connection without an answer
    {"body": "<text>"}           answer 200 with this body (UTF-8)
    {"file": "<name>"}           answer 200 with this file below --root
    {"cookie": "<name=value>"}   add a Set-Cookie header to the answer
    {"nolength": true}           send no Content-Length; the body ends when
                                 the connection closes
    {"bursts": [[1.5, 100], ...]}  send the body in these pieces: at each time
                                 (seconds after the answer's start) the next
                                 this many bytes; the rest right after the last
    {"chunked": 1048576}         answer 200 with a body of this many bytes in
                                 chunks of the chunked transfer coding, as
                                 fast as the client takes them

The key "*" holds the rule of every path that has no rule of its own and
names no file below --root.
"""

import argparse
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

LOG_LOCK = threading.Lock()


class Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True
    allow_reuse_address = True


def make_handler(name, options):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        cookie = None
        nolength = False

        def log_message(self, fmt, *args):
            pass

        def record(self, path, query):
            fields = [name, self.command, path, query if query else "-",
                      self.headers.get("Authorization", "-"), self.headers.get("Host", "-"),
                      self.headers.get("Cookie", "-")]
            line = "\t".join(f.replace("\t", " ").replace("\n", " ") for f in fields)
            with LOG_LOCK:
                with open(options.log, "a", encoding="utf-8") as log:
                    log.write(line + "\n")

        def rules(self):
            try:
                with open(options.rules, encoding="utf-8") as f:
                    return json.load(f)
            except (OSError, ValueError):
                return {}

        def answer(self, status, body, headers=None):
            self.send_response(status)
            for key, value in (headers or {}).items():
                self.send_header(key, value)
            if self.cookie:
                self.send_header("Set-Cookie", self.cookie)
            if self.nolength:
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            return body

        def send_body(self, body, rate, trickle, bursts=None):
            if bursts:
                start = time.monotonic()
                at = 0
                for when, count in bursts:
                    pause = start + float(when) - time.monotonic()
                    if pause > 0:
                        time.sleep(pause)
                    self.wfile.write(body[at:at + int(count)])
                    self.wfile.flush()
                    at += int(count)
                self.wfile.write(body[at:])
                return
            if trickle:
                for start in range(len(body)):
                    self.wfile.write(body[start:start + 1])
                    self.wfile.flush()
                    time.sleep(float(trickle))
                return
            if not rate:
                self.wfile.write(body)
                return
            step = max(1, int(rate) // 20)
            for start in range(0, len(body), step):
                self.wfile.write(body[start:start + step])
                self.wfile.flush()
                time.sleep(0.05)

        def send_chunked(self, size):
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            block = b"c" * 65536
            try:
                while size > 0:
                    piece = block[:min(size, len(block))]
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                    size -= len(piece)
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

        def do_GET(self):
            raw = self.path
            path, _, query = raw.partition("?")
            self.record(path, query)
            rules = self.rules()
            local = os.path.normpath(os.path.join(options.root, urllib.parse.unquote(path).lstrip("/")))
            inside = local.startswith(os.path.normpath(options.root) + os.sep)
            if path in rules:
                rule = rules[path]
            elif inside and os.path.isfile(local):
                rule = {}
            else:
                rule = rules.get("*", {})
            self.cookie = rule.get("cookie")
            self.nolength = bool(rule.get("nolength"))
            if "file" in rule:
                local = os.path.join(options.root, rule["file"])
                inside = True
            if rule.get("delay"):
                time.sleep(float(rule["delay"]))
            if rule.get("silent"):
                time.sleep(3600)
                return
            if rule.get("drop"):
                time.sleep(float(rule["drop"]))
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
            if "chunked" in rule:
                self.send_chunked(int(rule["chunked"]))
                return
            if "status" in rule:
                body = self.answer(int(rule["status"]), b"")
            elif "redirect" in rule:
                body = self.answer(302, b"", {"Location": rule["redirect"]})
            elif "body" in rule:
                body = self.answer(200, rule["body"].encode("utf-8"))
            else:
                if not inside or not os.path.isfile(local):
                    body = self.answer(404, b"")
                else:
                    with open(local, "rb") as f:
                        body = self.answer(200, f.read())
            try:
                self.send_body(body, rule.get("rate"), rule.get("trickle"), rule.get("bursts"))
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

    return Handler


def main():
    parser = argparse.ArgumentParser()
    for key in ("root", "log", "rules", "cert", "key", "ready"):
        parser.add_argument("--" + key, required=True)
    options = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    servers = {}
    for name in ("tls", "other", "plain"):
        server = Server(("::1", 0), make_handler(name, options))
        if name != "plain":
            # The handshake runs on the request's own thread, so a client that
            # never finishes it holds up nobody else.
            server.socket = context.wrap_socket(server.socket, server_side=True,
                                                do_handshake_on_connect=False)
        servers[name] = server
        threading.Thread(target=server.serve_forever, daemon=True).start()
    ports = " ".join("%s=%d" % (n, s.server_address[1]) for n, s in servers.items())
    with open(options.ready + ".part", "w", encoding="utf-8") as f:
        f.write(ports + "\n")
    os.rename(options.ready + ".part", options.ready)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
