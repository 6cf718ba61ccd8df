"""Loopback HTTP server for the GTK backend tests: serves a test chart page and records what the page
reports and which paths were requested, one JSON object a line, in the log file. It serves the same on a
second port, another origin of the same site, for the pages that need one.

    page_server.py PORT_FILE LOG_FILE
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT_FILE, LOG_FILE = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
lock = threading.Lock()
# Set when the test asks for /media-release: /media-held is answered then.
media_release = threading.Event()


def log(entry):
    with lock, open(LOG_FILE, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


REPORT = """
function report(r) {
  return fetch('/report', {method: 'POST', body: JSON.stringify(r)});
}
"""

MAIN_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Page title that must not replace the window title</title>
<style>body{margin:0} a.big,div.big{position:absolute;left:0;width:300px;height:120px;display:block;background:#cde}</style>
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
    r.afterRect = document.getElementById('after').getBoundingClientRect();
    report(r);
  });
});
</script></head>
<body>
<a class="big" id="blank" href="/new-window" target="_blank" style="top:0">new window</a>
<a class="big" id="download" href="/file.bin" download="file.bin" style="top:200px">download</a>
<iframe src="/frame" style="position:absolute;top:400px;left:0;width:300px;height:100px"></iframe>
<div class="big" id="after" style="top:520px" onclick="report({kind: 'clicked-after'})">after</div>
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


# Frames and file inputs. The top page (127.0.0.1) holds a file input, a folder input and a button that
# opens the folder input's picker, and a frame of another origin (localhost) that holds the same. The frame
# reports what it finds of the shell and makes the moves that once set the top page's next chooser to
# folders: a click event on its folder input, a message to any handler of the shell's.
FILE_INPUTS = """
<style>body{margin:0} .box{position:absolute;left:0;width:300px;height:80px;display:block}</style>
<input class="box" type="file" id="files" style="top:0">
<input class="box" type="file" id="folders" webkitdirectory style="top:100px">
<button class="box" id="picker" style="top:200px">pick a folder</button>
<script>
document.getElementById('picker').addEventListener('click', function () {
  try { document.getElementById('folders').showPicker(); } catch (e) { report({kind: 'picker-error', error: '' + e}); }
});
function rects() {
  var out = {};
  ['files', 'folders', 'picker'].forEach(function (id) { out[id] = document.getElementById(id).getBoundingClientRect(); });
  return out;
}
function shellReach() {
  var handlers = window.webkit && window.webkit.messageHandlers;
  return {hasWebkit: 'webkit' in window,
          handlers: ['ipc', 'korvantaFileInput'].filter(function (n) { return !!(handlers && handlers[n]); }),
          showPickerNative: /native code/.test(String(HTMLInputElement.prototype.showPicker)),
          hasIpc: 'ipc' in window, hasInternals: '__KORVANTA_INTERNALS__' in window};
}
</script>
"""

FRAMES_PAGE = """<!doctype html><html><head><meta charset="utf-8"><script>""" + REPORT + """</script></head>
<body>""" + FILE_INPUTS + """
<iframe id="xframe" style="position:absolute;top:320px;left:0;width:400px;height:330px;border:0"></iframe>
<script>
var r = shellReach();
r.kind = 'frames-top';
r.rects = rects();
r.frame = document.getElementById('xframe').getBoundingClientRect();
window.__KORVANTA_INTERNALS__.invoke('korvanta-test|echo', {probe: 'same page'}).then(function (v) {
  r.echo = v;
  document.getElementById('xframe').src = 'http://localhost:' + location.port + '/xframe';
  report(r);
}, function (e) { r.echo = 'error:' + e; report(r); });
</script></body></html>
"""

XFRAME_PAGE = """<!doctype html><html><head><meta charset="utf-8"><script>""" + REPORT + """</script></head>
<body>""" + FILE_INPUTS + """
<script>
var r = shellReach();
r.kind = 'xframe';
r.origin = location.origin;
r.rects = rects();
var folders = document.getElementById('folders');
folders.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true}));
var handlers = window.webkit && window.webkit.messageHandlers;
['ipc', 'korvantaFileInput'].forEach(function (name) {
  try { handlers[name].postMessage('folders'); r['posted-' + name] = true; } catch (e) {}
});
report(r);
</script></body></html>
"""

# A page of another origin (localhost) that calls the shell while it navigates to the chart's origin
# (127.0.0.1): every call before the navigation, and every call it makes while the next page loads (the
# landing page is held back a little so that there are some), must stay its own.
NAVIGATING_PAGE = """<!doctype html><html><head><script>""" + REPORT + """
var I = window.__KORVANTA_INTERNALS__;
var n = 0;
function send() { I.invoke('korvanta-test|echo', {from: 'navigating', n: n++}); }
window.addEventListener('load', function () {
  for (var i = 0; i < 50; i++) send();
  location.href = 'http://127.0.0.1:' + location.port + '/landing';
  setInterval(function () { for (var i = 0; i < 5; i++) send(); }, 2);
  window.addEventListener('pagehide', function () { for (var i = 0; i < 50; i++) send(); });
});
</script></head><body>leaving</body></html>
"""

LANDING_PAGE = """<!doctype html><html><head><script>""" + REPORT + """
window.__KORVANTA_INTERNALS__.invoke('korvanta-test|echo', {from: 'landing'}).then(function (v) {
  report({kind: 'landing', echo: v});
});
</script></head><body>landed</body></html>
"""

# Flooding, one document after the other: first a message too large and some that are no calls, then an
# ordinary call; then a page that sends far more calls than a document may in one second.
FLOOD_SIZE_PAGE = """<!doctype html><html><head><script>""" + REPORT + """
var I = window.__KORVANTA_INTERNALS__;
window.ipc.postMessage(new Array((1 << 20) + 2).join('x'));
for (var i = 0; i < 5; i++) window.ipc.postMessage('not a call ' + i);
I.invoke('korvanta-test|echo', {after: 'refusals'}).then(function (v) {
  // A navigation cancels a request still under way: the next page only once the report has arrived.
  report({kind: 'flood-size', echo: v}).then(function () { location.href = '/flood-rate'; });
});
</script></head><body>size</body></html>
"""

FLOOD_RATE_PAGE = """<!doctype html><html><head><script>""" + REPORT + """
var I = window.__KORVANTA_INTERNALS__;
var sent = 0, answered = 0, bursts = 0;
function counted() { answered++; }
// invoke lets only so many calls wait; the page posts these itself, naming callbacks of its own registry.
function burst() {
  bursts++;
  for (var i = 0; i < 20000; i++, sent++) {
    var id = I.transformCallback(counted, true);
    I.postMessage({cmd: 'korvanta-test|flood', callback: id, error: id, payload: {n: sent}, options: {headers: {}}});
  }
}
burst();
// Once a call is answered, the shell has read every message before it. Calls refused while this second
// lasts get no answer, so one goes out every quarter second until one is answered. A machine so busy that
// the shell read a whole burst slower than the limit refused nothing: then another burst goes out.
var reported = false;
var retry = setInterval(function () {
  I.invoke('korvanta-test|echo', {after: 'flood'}).then(function () {
    if (reported) return;
    if (answered >= sent && bursts < 10) return burst();
    reported = true;
    clearInterval(retry);
    report({kind: 'flood-rate', sent: sent});
  });
}, 250);
</script></head><body>rate</body></html>
"""

# The product's own services and gate (the harness with --gate product): the drag-and-drop events, which
# a page can only receive through listeners the event service would have to accept.
DRAG_EVENTS_PAGE = """<!doctype html><html><head><script>""" + REPORT + """
var I = window.__KORVANTA_INTERNALS__;
var events = ['korvanta://drag-enter', 'korvanta://drag-over', 'korvanta://drag-drop', 'korvanta://drag-leave'];
var r = {kind: 'drag-events', listen: {}, calls: {}};
function outcome(p) { return p.then(function (v) { return {resolved: v}; }, function (e) { return {rejected: '' + e}; }); }
Promise.all(events.map(function (event) {
  return outcome(I.listen(event, function () {})).then(function (o) { r.listen[event] = o; });
})).then(function () {
  var calls = [['plugin:event|unlisten', {event: events[0], eventId: 1}],
               ['plugin:window|start_dragging', {}], ['plugin:window|internal_toggle_maximize', {}],
               ['korvanta-test|echo', {}]];
  return Promise.all(calls.map(function (c) {
    return outcome(I.invoke(c[0], c[1])).then(function (o) { r.calls[c[0]] = o; });
  }));
}).then(function () { report(r); });
</script></head><body>drag</body></html>
"""

# The camera and the microphone (the harness with --media-answers, on the engine's mock devices). The first
# page loads another page of its origin, which the server holds back until the test asks for
# /media-release, and asks for the camera once that load is under way: it can load nothing then, so it
# asks the harness when the load has started and tells what it got through the bridge's echo. (Asked by a
# page of another origin than the load's, the engine itself refuses.) The page it lands on asks for both,
# then leaves for another origin of the same site (the second port), whose page asks for the microphone.
# Each document asks once: the engine remembers a document's answers and does not ask again.
MEDIA_ASK = """
function ask(constraints) {
  return navigator.mediaDevices.getUserMedia(constraints).then(function (stream) {
    var kinds = stream.getTracks().map(function (t) { t.stop(); return t.kind; }).sort();
    return {granted: kinds};
  }, function (e) { return {refused: e.name}; });
}
"""

MEDIA_LEAVING_PAGE = """<!doctype html><html><head><script>""" + MEDIA_ASK + """
var I = window.__KORVANTA_INTERNALS__;
window.addEventListener('load', function () {
  location.href = '/media-held';
  (function once_under_way() {
    I.invoke('korvanta-test|main-frame-provisional').then(function (provisional) {
      if (!provisional) return setTimeout(once_under_way, 20);
      ask({video: true}).then(function (got) {
        I.invoke('korvanta-test|echo', {kind: 'media-provisional', got: got});
      });
    });
  })();
});
</script></head><body>leaving</body></html>
"""

MEDIA_HELD_PAGE = """<!doctype html><html><head><script>""" + REPORT + MEDIA_ASK + """
ask({video: true, audio: true}).then(function (got) {
  return report({kind: 'media-held', origin: location.origin, got: got});
}).then(function () { location.href = 'http://127.0.0.1:%(other)d/media-back'; });
</script></head><body>held</body></html>
"""

MEDIA_BACK_PAGE = """<!doctype html><html><head><script>""" + REPORT + MEDIA_ASK + """
ask({audio: true}).then(function (got) { report({kind: 'media-back', origin: location.origin, got: got}); });
</script></head><body>back</body></html>
"""


# Files dragged over the window (tests/shell/gtk/drag_source.py moved with xdotool). Both pages keep whatever
# reaches them, from the shell's listeners and from the page's own drag and drop handlers, and say when
# they are ready for the drag; a click on the box at the top (after the drag) reports everything the page
# can read, for the test to search for the file's name.
DRAG_PAGE = """<!doctype html><html><head><meta charset="utf-8"><script>""" + REPORT + """
var I = window.__KORVANTA_INTERNALS__;
var r = {kind: '%s', events: [], domEvents: []};
['dragenter', 'dragover', 'drop', 'dragleave'].forEach(function (type) {
  window.addEventListener(type, function (e) {
    var seen = {type: type};
    try {
      var dt = e.dataTransfer;
      seen.types = Array.from(dt.types);
      seen.uris = dt.getData('text/uri-list');
      seen.text = dt.getData('text/plain');
      seen.files = Array.from(dt.files).map(function (f) { return f.name; });
    } catch (x) { seen.error = '' + x; }
    r.domEvents.push(seen);
    e.preventDefault();
  }, true);
});
function keep(e) { r.events.push(e); }
// Every string the page reaches from its globals, the bridge's and its own, a few levels deep.
function readable() {
  var out = [], visited = new WeakSet();
  function walk(v, depth) {
    if (typeof v === 'string') { out.push(v); return; }
    if ((typeof v !== 'object' && typeof v !== 'function') || v === null || depth > 4 || visited.has(v)) return;
    visited.add(v);
    var names = [];
    try { names = Object.getOwnPropertyNames(v); } catch (e) {}
    names.forEach(function (n) {
      if (depth === 0 && /^(on|webkit)/.test(n)) return;
      var d;
      try { d = Object.getOwnPropertyDescriptor(v, n); } catch (e) {}
      if (d && 'value' in d) walk(d.value, depth + 1);
    });
  }
  walk(window, 0);
  walk(I, 0);
  return out;
}
function reportAll() {
  r.readable = readable();
  r.html = document.documentElement.outerHTML;
  r.storage = JSON.stringify(localStorage) + JSON.stringify(sessionStorage) + document.cookie + window.name;
  report(r);
}
</script></head>
<body><div id="report" style="position:absolute;left:0;top:0;width:300px;height:120px;background:#cde"
onclick="reportAll()">report</div>
<script>%s</script></body></html>
"""

# The product's gate refuses every listen. The page floods listen so that the calls beyond what the shell
# reads in a second would stay waiting, then answers the success callbacks itself through runCallback, id
# after id, until one of its listen calls resolves or it has tried 2^25 ids (with 2000 calls waiting, the
# first hit comes after about two million).
DRAG_ATTACK = """
r.listens = 3000; r.resolved = 0; r.refused = 0; r.refusals = {}; r.tries = 0;
for (var i = 0; i < r.listens; i++) {
  I.listen(i % 2 ? 'korvanta://drag-enter' : 'korvanta://drag-drop', keep).then(function (unlisten) {
    r.resolved++;
    r.unlisten = '' + unlisten;
  }, function (e) {
    r.refused++;
    r.refusals[e] = (r.refusals[e] || 0) + 1;
  });
}
function guess() {
  for (var n = 0; n < (1 << 20); n++) I.runCallback(++r.tries, 7);
  setTimeout(function () {
    if (r.resolved === 0 && r.tries < (1 << 25)) return guess();
    report({kind: 'drag-attack-ready', resolved: r.resolved, tries: r.tries});
  }, 0);
}
// Once a later call is answered, the shell has read (and refused) everything it reads of the flood; the
// rest would wait for ever. Calls cut by the flood limit get no answer, so one goes out until one comes.
var waiting = setInterval(function () {
  I.invoke('korvanta-test|after-flood').then(null, function (e) {
    if (waiting === null) return;
    clearInterval(waiting);
    waiting = null;
    guess();
  });
}, 250);
"""

# The harness's own gate accepts listen: an ordinary page's listeners get the drag events.
DRAG_LISTENER = """
Promise.all(['korvanta://drag-enter', 'korvanta://drag-drop'].map(function (event) {
  return I.listen(event, keep);
})).then(function () { report({kind: 'drag-listener-ready'}); });
"""


# Navigations of a web page to the scheme of the shell's own unreachable page, in the top frame and in
# frames, the short form that once made the handler read past its address among them; then a last
# navigation that is the page's own, after which the others would have been asked about.
SCHEME_ATTACK_PAGE = """<!doctype html><html><body><script>
function go(href) { var a = document.createElement('a'); a.href = href; document.body.appendChild(a); a.click(); }
['korvanta-unreachable:', 'korvanta-unreachable://window-1/', 'korvanta-unreachable://window-1'].forEach(function (target) {
  var frame = document.createElement('iframe');
  frame.src = target;
  document.body.appendChild(frame);
  go(target);
});
go('/after-scheme-attack');
</script></body></html>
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
        elif self.path == "/frames":
            self.send(FRAMES_PAGE, "text/html; charset=utf-8")
        elif self.path == "/xframe":
            self.send(XFRAME_PAGE, "text/html; charset=utf-8")
        elif self.path == "/navigating":
            self.send(NAVIGATING_PAGE, "text/html; charset=utf-8")
        elif self.path == "/landing":
            time.sleep(1)  # the page that navigates here keeps calling meanwhile
            self.send(LANDING_PAGE, "text/html; charset=utf-8")
        elif self.path == "/flood-size":
            self.send(FLOOD_SIZE_PAGE, "text/html; charset=utf-8")
        elif self.path == "/flood-rate":
            self.send(FLOOD_RATE_PAGE, "text/html; charset=utf-8")
        elif self.path == "/drag-events":
            self.send(DRAG_EVENTS_PAGE, "text/html; charset=utf-8")
        elif self.path == "/media-leaving":
            self.send(MEDIA_LEAVING_PAGE, "text/html; charset=utf-8")
        elif self.path == "/media-held":
            media_release.wait(180)  # a bound on a hang
            self.send(MEDIA_HELD_PAGE % ports, "text/html; charset=utf-8")
        elif self.path == "/media-release":
            media_release.set()
            self.send("", "text/plain")
        elif self.path == "/media-back":
            self.send(MEDIA_BACK_PAGE, "text/html; charset=utf-8")
        elif self.path == "/scheme-attack":
            self.send(SCHEME_ATTACK_PAGE, "text/html; charset=utf-8")
        elif self.path == "/drag-attack":
            self.send(DRAG_PAGE % ("drag-attack", DRAG_ATTACK), "text/html; charset=utf-8")
        elif self.path == "/drag-listener":
            self.send(DRAG_PAGE % ("drag-listener", DRAG_LISTENER), "text/html; charset=utf-8")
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
other = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ports = {"first": server.server_address[1], "other": other.server_address[1]}
threading.Thread(target=other.serve_forever, daemon=True).start()
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(PORT_FILE + ".tmp", PORT_FILE)
server.serve_forever()
