#!/usr/bin/python3
"""A small scriptable HTTPS server for tests (Python 3 standard library plus the `openssl` command).

    https_server.py --dir DIR --routes ROUTES.json --log LOG.jsonl [--sent SENT.jsonl] [--port N] [--plain]

At start it makes a throwaway test CA and a certificate for localhost / 127.0.0.1 signed by it, in DIR
(DIR/ca.pem, DIR/server.pem, DIR/server.key; files already there are reused, so a CA made earlier, for
example one a build was configured to trust, keeps working). It listens on 127.0.0.1 (port 0 = an
ephemeral one) and prints one JSON line on stdout: {"port": N, "ca": "DIR/ca.pem"}. With --plain it
speaks plain HTTP and makes no certificates.

Routes are read from ROUTES.json on every request, so a test may rewrite the file between requests.
The file is an object keyed by path; a key with a query ("/a?x=1") wins over the bare path ("/a").
A route is an object with these optional members:

    "status":      HTTP status (default 200)
    "headers":     object of extra response headers
    "body":        body text (inline)
    "body_file":   path of a file whose bytes are the body
    "redirect":    a Location to send; the status defaults to 302
    "break_after": announce the whole body's length, send only this many bytes, then drop the connection
    "no_length":   true: send no Content-Length and end the body by closing the connection
    "chunked":     true: send the body in chunks (Transfer-Encoding: chunked), with no Content-Length, and
                   answer a range with Content-Range "bytes N-M/*" (the whole length unknown); an answer
                   cut short by "break_after" or "drop_every" then lacks its last chunk, so the client sees
                   a broken transfer, not the end of the body
    "stall":       true: read the request, then answer nothing and keep the connection open
    "stall_after": send the head and this many bytes of the body, then send nothing more
    "endless":     true: answer 200 without a length and send spaces until the client goes away
    "rate":        send the body at about this many bytes a second
    "ranges":      true: answer "Range: bytes=N-" with 206 and the rest of the body, unless an If-Range is
                   sent that differs from the route's ETag (or, without one, its Last-Modified) header
                   (then 200 and the whole body); a start past the end answers 416. Without it, Range
                   is ignored.
    "drop_every":  end every answer cleanly (close the connection) once this many body bytes are written,
                   whatever length was announced
    "sequence":    a list of routes for the path's successive requests (the last one repeats), each
                   merged over the route's other members; counting starts afresh when the route changes

An unknown path answers 404. Every request is appended to LOG.jsonl as one JSON line:
{"method": "GET", "path": "/a?x=1", "headers": {"Name": "value", ...}, "time": T}, where T is the
request's arrival on the system-wide monotonic clock (Python's time.monotonic() in any process). A
connection that ends without a request (a TLS handshake the client broke off, or a client that refused the
certificate once the handshake was done) is logged too, with an empty method and path and the reason:
{"method": "", "path": "", "headers": {}, "tls_error": "...", "time": T}.
With --sent, every answer also appends {"path": ..., "status": S, "sent": B} to SENT.jsonl, where B
counts the body bytes the server wrote (or tried to write, for a client that went away).
The server exits on SIGTERM, and by itself when its parent process goes away.
"""

import argparse
import http.server
import json
import os
import signal
import ssl
import subprocess
import sys
import threading
import time


def make_certificates(directory):
    ca_key, ca_pem = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, pem = os.path.join(directory, "server.key"), os.path.join(directory, "server.pem")
    if all(os.path.exists(p) for p in (ca_pem, key, pem)):
        return ca_pem, pem, key

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
    run("req", "-x509", *ec, "-nodes", "-keyout", ca_key, "-out", ca_pem, "-days", "2",
        "-subj", "/CN=Korvanta Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    csr = os.path.join(directory, "server.csr")
    run("req", *ec, "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    ext = os.path.join(directory, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-out", pem,
        "-days", "2", "-extfile", ext)
    return ca_pem, pem, key


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    routes_file = None
    log_file = None
    sent_file = None
    log_lock = threading.Lock()
    counts = {}  # path and route -> requests so far, for "sequence"

    def log_message(self, *args):  # quiet
        pass

    def record(self):
        arrival = time.monotonic()
        entry = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()), "time": arrival}
        with self.log_lock, open(self.log_file, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def handle_one_request(self):
        super().handle_one_request()
        if not self.raw_requestline:
            # A connection that ended before its request: a client that refused the certificate after the
            # handshake, or one that gave up.
            self.log_connection_error("closed before a request")

    @classmethod
    def log_connection_error(cls, reason):
        entry = {"method": "", "path": "", "headers": {}, "tls_error": reason, "time": time.monotonic()}
        with cls.log_lock, open(cls.log_file, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def record_sent(self, status, sent):
        if not self.sent_file:
            return
        with self.log_lock, open(self.sent_file, "a") as f:
            f.write(json.dumps({"path": self.path, "status": status, "sent": sent}) + "\n")

    def route(self):
        try:
            with open(self.routes_file) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        route = routes[self.path] if self.path in routes else routes.get(self.path.split("?", 1)[0])
        if route and "sequence" in route:
            # Counted per path and route: a test that writes a new route starts a new sequence.
            key = self.path + json.dumps(route, sort_keys=True)
            with self.log_lock:
                n = self.counts.get(key, 0)
                self.counts[key] = n + 1
            steps = route["sequence"]
            base = {k: v for k, v in route.items() if k != "sequence"}
            route = dict(base, **steps[min(n, len(steps) - 1)])
        return route

    def wanted_range(self, route, size):
        """The first byte a Range request asks for and may have, None for the whole body, or "past"."""
        if not route.get("ranges"):
            return None
        wanted = self.headers.get("Range", "")
        if not wanted.startswith("bytes=") or "," in wanted:
            return None
        first = wanted[len("bytes="):].split("-", 1)[0]
        if not first.isdigit():
            return None
        condition = self.headers.get("If-Range")
        if condition is not None:
            headers = {k.lower(): v for k, v in route.get("headers", {}).items()}
            validator = headers.get("etag", headers.get("last-modified"))
            if condition != validator or condition.startswith("W/"):
                return None
        return int(first) if int(first) < size else "past"

    def hold(self):
        """Keeps the connection open, sending nothing, until the client goes away."""
        deadline = time.time() + 900
        while time.time() < deadline:
            time.sleep(0.5)
            try:
                self.connection.settimeout(0.01)
                if self.connection.recv(1) == b"":
                    return
            except (TimeoutError, ssl.SSLWantReadError, BlockingIOError):
                pass
            except OSError:
                return

    def send_paced(self, body, rate):
        step = max(1, rate // 10)
        for i in range(0, len(body), step):
            self.wfile.write(body[i:i + step])
            self.wfile.flush()
            time.sleep(0.1)

    def do_GET(self):
        self.record()
        self.close_connection = True
        route = self.route()
        if route is None:
            route = {"status": 404, "body": "not found"}
        if route.get("stall"):
            self.hold()
            return
        if route.get("endless"):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b" " * 65536
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                return
        body = route.get("body", "").encode()
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        status = route.get("status", 302 if "redirect" in route else 200)
        first = self.wanted_range(route, len(body)) if status == 200 else None
        if first == "past":
            status, body = 416, b""
        elif first is not None:
            status = 206
        self.send_response(status)
        if "redirect" in route:
            self.send_header("Location", route["redirect"])
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        chunked = route.get("chunked") and status not in (204, 304, 416)
        if status == 206:
            whole = "*" if chunked else str(len(body))
            self.send_header("Content-Range", f"bytes {first}-{len(body) - 1}/{whole}")
            body = body[first:]
        if status == 416:
            self.send_header("Content-Range", f"bytes */{len(body)}")
        if status == 204 or status == 304:
            body = b""
        elif chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif not route.get("no_length"):
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        whole_length = len(body)
        if "break_after" in route:
            body = body[: route["break_after"]]
        if "drop_every" in route:
            body = body[: route["drop_every"]]
        sent = 0
        try:
            if "stall_after" in route:
                sent = len(body[: route["stall_after"]])
                self.wfile.write(body[: route["stall_after"]])
                self.wfile.flush()
                self.hold()
            elif "rate" in route:
                sent = len(body)
                self.send_paced(body, int(route["rate"]))
            elif chunked:
                view = memoryview(body)
                for i in range(0, len(body), 1 << 16):
                    piece = view[i:i + (1 << 16)]
                    sent += len(piece)
                    self.wfile.write(b"%x\r\n" % len(piece) + bytes(piece) + b"\r\n")
                if len(body) == whole_length:
                    self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
            else:
                view = memoryview(body)
                for i in range(0, len(body), 1 << 20):
                    sent += len(view[i:i + (1 << 20)])
                    self.wfile.write(view[i:i + (1 << 20)])
                self.wfile.flush()
        except OSError:
            pass
        self.record_sent(status, sent)

    do_HEAD = do_GET


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        try:
            return super().get_request()
        except OSError as e:  # an alert from the client (ssl.SSLError), or the connection closed during the handshake
            Handler.log_connection_error(str(getattr(e, "reason", None) or type(e).__name__))
            raise


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--sent")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--plain", action="store_true")
    args = parser.parse_args()

    Handler.routes_file = args.routes
    Handler.log_file = args.log
    Handler.sent_file = args.sent
    open(args.log, "a").close()
    server = Server(("127.0.0.1", args.port), Handler)
    ca = None
    if not args.plain:
        ca, cert, key = make_certificates(os.path.abspath(args.dir))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    print(json.dumps({"port": server.server_address[1], "ca": ca}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
