"""Loopback HTTP server for the GTK backend tests: serves a test chart page and records what the page
reports and which paths were requested, one JSON object a line, in the log file.

    page_server.py PORT_FILE LOG_FILE
"""
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT_FILE, LOG_FILE = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
lock = threading.Lock()


def log(entry):
    with lock, open(LOG_FILE, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


REPORT = """
function report(r) {
  fetch('/report', {method: 'POST', body: JSON.stringify(r)});
}
"""

MAIN_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Page title that must not replace the window title</title>
<style>body{margin:0} a.big{position:absolute;left:0;width:300px;height:120px;display:block;background:#cde}</style>
<script>""" + REPORT + """
var I = window.__KORVANTA_INTERNALS__;
var r = {kind: 'main', href: location.href};
r.isKorvanta = window.isKorvanta;
r.ipcFrozen = typeof window.ipc === 'object' && Object.isFrozen(window.ipc);
r.labels = I && I.metadata;
r.path = I && I.plugins.path;
r.eventHook = !!(I && I.plugins.event && typeof I.plugins.event.unregisterListener === 'function');
r.printReplaced = !/native code/.test(String(window.print));
r.pattern = I && I.pattern;
// What earlier runs left in the website data store, then leave something for the next run.
r.stored = localStorage.getItem('kv-visit');
r.cookie = document.cookie;
localStorage.setItem('kv-visit', '1');
document.cookie = 'kv=1; max-age=3600; path=/';
// The invoke key (64 hex digits) must not be readable from any property of the page's globals.
r.keyExposed = [window, I].some(function (o) {
  return Object.getOwnPropertyNames(o).some(function (n) {
    try { return /[0-9a-f]{64}/.test(String(o[n])); } catch (e) { return false; }
  });
});
var a = alert('hello from the page');
r.alertResult = a === undefined ? 'undefined' : typeof a;
var c = confirm('sure?');
r.confirmIsPromise = c instanceof Promise;
var done = c.then(function (v) { r.confirm = 'resolved:' + v; }, function (e) { r.confirm = 'rejected:' + e; })
  .then(function () {
    return I.invoke('korvanta-test|echo', {n: 7}, {headers: {'X-Korvanta-Channel': '42'}});
  })
  .then(function (v) { r.echo = v; }, function (e) { r.echo = 'error:' + e; });
window.addEventListener('load', function () {
  done.then(function () {
    r.innerWidth = window.innerWidth;
    r.innerHeight = window.innerHeight;
    r.blankRect = document.getElementById('blank').getBoundingClientRect();
    r.downloadRect = document.getElementById('download').getBoundingClientRect();
    report(r);
  });
});
</script></head>
<body>
<a class="big" id="blank" href="/new-window" target="_blank" style="top:0">new window</a>
<a class="big" id="download" href="/file.bin" download="file.bin" style="top:200px">download</a>
<iframe src="/frame" style="position:absolute;top:400px;left:0;width:300px;height:100px"></iframe>
</body></html>
"""

FRAME_PAGE = """<!doctype html><html><head><script>""" + REPORT + """
report({kind: 'frame', hasIpc: 'ipc' in window, hasInternals: '__KORVANTA_INTERNALS__' in window,
        hasRawHandler: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc),
        isKorvanta: 'isKorvanta' in window,
        alertNative: /native code/.test(String(window.alert)),
        confirmNative: /native code/.test(String(window.confirm)),
        confirmResult: String(window.confirm('in a frame'))});
</script></head><body>frame</body></html>
"""


# One page per attack of key_attacks.js, named in the path; the attacks go on from one to the next.
ATTACK_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>attack</title></head>
<body><div id="drag" data-korvanta-drag-region><span id="drag-child">child</span></div>
<div id="not-drag" data-korvanta-drag-region="false">not a drag region</div>
<script src="/key_attacks.js"></script>
<script>KeyAttack.run(%s);</script>
</body></html>
"""

# A frame of another origin (localhost, where the page is 127.0.0.1) that posts a call with a made-up key
# straight to the raw message handler, naming the callback ids of the page above it.
FORGED_FRAME = """<!doctype html><html><head><script>""" + REPORT + """
var q = new URLSearchParams(location.search);
var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
if (handler) {
  handler.postMessage(JSON.stringify({cmd: 'forged|frame', callback: Number(q.get('ok')), error: Number(q.get('err')),
                                      payload: {}, options: {headers: {}}, key: 'made-up'}));
}
report({kind: 'forged-frame', origin: location.origin, hasRawHandler: !!handler,
        hasInternals: '__KORVANTA_INTERNALS__' in window});
</script></head><body>frame</body></html>
"""


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send(self, body, ctype, extra=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        log({"request": self.path})
        if self.path == "/chart":
            self.send(MAIN_PAGE, "text/html; charset=utf-8")
        elif self.path == "/frame":
            self.send(FRAME_PAGE, "text/html; charset=utf-8")
        elif self.path.startswith("/attack/"):
            self.send(ATTACK_PAGE % json.dumps(self.path[len("/attack/"):]), "text/html; charset=utf-8")
        elif self.path == "/key_attacks.js":
            with open(os.path.join(HERE, "key_attacks.js"), "rb") as f:
                self.send(f.read(), "text/javascript; charset=utf-8")
        elif self.path.startswith("/forged-frame"):
            self.send(FORGED_FRAME, "text/html; charset=utf-8")
        elif self.path == "/file.bin":
            self.send(b"\x00\x01binary payload" * 64, "application/octet-stream",
                      [("Content-Disposition", 'attachment; filename="file.bin"')])
        else:
            self.send("<!doctype html><p>elsewhere</p>", "text/html")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        try:
            log({"report": json.loads(body)})
        except ValueError:
            log({"bad-report": body})
        self.send("", "text/plain")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(PORT_FILE + ".tmp", PORT_FILE)
server.serve_forever()
