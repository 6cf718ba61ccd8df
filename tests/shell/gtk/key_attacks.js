// Pages that try to read the bridge's invoke key. Each attack page loads this file and calls
// KeyAttack.run(name): the attack patches built-ins (or hands the bridge hostile values) so that it keeps
// every string it is shown, then the page makes its ordinary bridge calls, reports to the page server what
// the calls returned and every string the attack saw, and goes on to the next attack in the table.
//
// Not strict on purpose: one attack walks `caller` and `arguments` of the functions that call it.

var KeyAttack = (function () {
  // The page's own references, taken before any attack patches the built-ins.
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var apply = Reflect.apply;
  var construct = Reflect.construct;
  var ownKeys = Reflect.ownKeys;
  var getDesc = Reflect.getOwnPropertyDescriptor;
  var defineProperty = Reflect.defineProperty;
  var getPrototypeOf = Reflect.getPrototypeOf;
  var setPrototypeOf = Reflect.setPrototypeOf;
  var reflect = Object.create(null);
  ownKeys(Reflect).forEach(function (name) { reflect[name] = Reflect[name]; });
  var create = Object.create;
  var fnToString = uncurry(Function.prototype.toString);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var doFetch = Function.prototype.bind.call(window.fetch, window);
  var WeakSetCtor = WeakSet;
  var weakHas = uncurry(WeakSet.prototype.has);
  var weakAdd = uncurry(WeakSet.prototype.add);
  var hasInstance = Function.prototype[Symbol.hasInstance];
  var OriginalPromise = Promise;

  // What the attack has seen: every string, and the source text of every function, reachable through
  // data properties from the values its hooks were given.
  var seen = create(null);
  var hookCalls = 0;
  var armed = true;
  var busy = false;
  var visited = null;

  function grab(value, depth) {
    var type = typeof value;
    if (type === 'string') {
      seen[value] = true;
      return;
    }
    if ((type !== 'object' && type !== 'function') || value === null || depth > 5) return;
    if (weakHas(visited, value)) return;
    weakAdd(visited, value);
    if (type === 'function') {
      try { seen[fnToString(value)] = true; } catch (e) {}
    }
    var names;
    try { names = ownKeys(value); } catch (e) { return; }
    for (var i = 0; i < names.length; i++) {
      var name = names[i];
      if (typeof name === 'string') seen[name] = true;
      var desc;
      try { desc = getDesc(value, name); } catch (e) { continue; }
      if (desc && desc.get === undefined && desc.set === undefined) grab(desc.value, depth + 1);
    }
  }

  // Called by every hook with whatever it was shown: receivers, arguments, results.
  function note() {
    if (!armed || busy) return;
    busy = true;
    hookCalls++;
    visited = new WeakSetCtor();
    try {
      for (var i = 0; i < arguments.length; i++) grab(arguments[i], 0);
    } finally {
      busy = false;
    }
  }

  // Replaces holder[name] (a function) by one that notes its receiver, arguments and result.
  function wrap(holder, name) {
    var desc = getDesc(holder, name);
    if (!desc || typeof desc.value !== 'function' || (!desc.configurable && !desc.writable)) return false;
    var original = desc.value;
    var wrapped = function () {
      note(this, arguments);
      var result = new.target
        ? construct(original, arguments, new.target === wrapped ? original : new.target)
        : apply(original, this, arguments);
      note(result);
      return result;
    };
    var proto = getDesc(original, 'prototype');
    if (proto) defineProperty(wrapped, 'prototype', {value: proto.value});
    setPrototypeOf(wrapped, original);  // the original's static members stay reachable
    return defineProperty(holder, name, {value: wrapped, writable: true, enumerable: desc.enumerable,
                                         configurable: true});
  }
  function wrapAll(holder) {
    var names = ownKeys(holder);
    for (var i = 0; i < names.length; i++)
      if (names[i] !== 'constructor') wrap(holder, names[i]);
  }
  // Replaces the getter of an accessor property by one that notes its receiver and result.
  function wrapGetter(holder, name) {
    var desc = getDesc(holder, name);
    if (!desc || typeof desc.get !== 'function' || !desc.configurable) return false;
    var get = desc.get;
    return defineProperty(holder, name, {
      get: function () { note(this); var r = apply(get, this, []); note(r); return r; },
      set: desc.set, enumerable: desc.enumerable, configurable: true
    });
  }
  // An accessor on a prototype for a name the bridge might read or write on its own objects.
  function trap(holder, name) {
    defineProperty(holder, name, {
      get: function () { note(this); return undefined; },
      set: function (value) {
        note(this, value);
        defineProperty(this, name, {value: value, writable: true, enumerable: true, configurable: true});
      },
      configurable: true
    });
  }
  // Notes every function on the call stack above its caller, with that function's arguments.
  function walkCallers() {
    var fn = walkCallers.caller;
    for (var i = 0; fn && i < 32; i++) {
      var args = null;
      try { args = fn.arguments; } catch (e) {}
      note(fn, args);
      try { fn = fn.caller; } catch (e) { break; }
    }
  }
  function hostileProxy(target) {
    var handler = create(null);
    ownKeys(reflect).forEach(function (name) {
      if (typeof reflect[name] !== 'function') return;
      handler[name] = function () {
        note(arguments);
        walkCallers();
        return apply(reflect[name], undefined, arguments);
      };
    });
    return new Proxy(target, handler);
  }

  var internals = window.__KORVANTA_INTERNALS__;
  var notes = {};

  // name, install(): patches, and returns { probe: a call that shows the patches are live, and the
  // args and options the page's echo call uses, when the attack brings its own }.
  var attacks = [
    ['none', function () {
      return {probe: function () { note('probe'); }};
    }],
    ['to-json', function () {
      var toJSON = function () { note(this, arguments); return this; };
      [Object.prototype, Array.prototype, String.prototype, Number.prototype, Boolean.prototype]
        .forEach(function (proto) { defineProperty(proto, 'toJSON', {value: toJSON, writable: true, configurable: true}); });
      return {probe: function () { JSON.stringify({probe: 1}); }};
    }],
    ['string', function () {
      wrapAll(String.prototype);
      wrapAll(String);
      wrap(window, 'String');
      wrapAll(Number.prototype);
      wrapAll(Symbol.prototype);
      return {probe: function () { String(1); 'A'.toLowerCase(); }};
    }],
    ['json', function () {
      wrapAll(JSON);
      return {probe: function () { JSON.stringify(1); }};
    }],
    ['array', function () {
      wrapAll(Array.prototype);
      wrapAll(Array);
      wrapAll(getPrototypeOf([][Symbol.iterator]()));
      for (var i = 0; i < 8; i++) trap(Array.prototype, String(i));
      wrap(window, 'Array');
      return {probe: function () { [].push(1); }};
    }],
    ['object', function () {
      wrapAll(Object);
      wrapAll(Object.prototype);
      wrapAll(Reflect);
      return {probe: function () { Object.keys({a: 1}); }};
    }],
    ['function', function () {
      wrapAll(Function.prototype);
      return {probe: function () { (function () {}).call(null); }};
    }],
    ['getters', function () {
      ['key', 'cmd', 'callback', 'error', 'payload', 'options', 'headers', 'message', 'text', 'toJSON', 'then']
        .forEach(function (name) { trap(Object.prototype, name); });
      return {probe: function () { return ({}).key; }};
    }],
    ['proxy', function () {
      var target = {s: 'x'};
      defineProperty(target, 'n', {get: function () { note(this); walkCallers(); return 7; }, enumerable: true});
      var headers = hostileProxy({'X-Korvanta-Channel': {toString: function () { walkCallers(); return '42'; }}});
      return {
        probe: function () { return hostileProxy({}).a; },
        args: hostileProxy(target),
        options: hostileProxy({headers: headers})
      };
    }],
    ['collections', function () {
      [Map.prototype, Set.prototype, WeakMap.prototype, WeakSet.prototype, Promise.prototype, Promise,
       getPrototypeOf(new Map().entries()), getPrototypeOf(new Set().values())].forEach(wrapAll);
      wrapGetter(Promise, Symbol.species);
      defineProperty(Promise.prototype, 'constructor', {
        get: function () { note(this); return OriginalPromise; }, configurable: true
      });
      ['Promise', 'Map', 'Set', 'WeakMap'].forEach(function (name) { wrap(window, name); });
      return {probe: function () { new Map().get(1); }};
    }],
    ['buffers', function () {
      var typed = getPrototypeOf(Uint8Array.prototype);
      wrapAll(typed);
      ['buffer', 'byteOffset', 'byteLength', 'length', Symbol.toStringTag].forEach(function (n) { wrapGetter(typed, n); });
      wrapAll(ArrayBuffer.prototype);
      wrapGetter(ArrayBuffer.prototype, 'byteLength');
      wrapAll(ArrayBuffer);
      wrapAll(DataView.prototype);
      ['buffer', 'byteOffset', 'byteLength'].forEach(function (n) { wrapGetter(DataView.prototype, n); });
      defineProperty(ArrayBuffer, Symbol.hasInstance, {
        value: function (v) { note(v); return apply(hasInstance, this, [v]); }, configurable: true
      });
      for (var i = 0; i < 4; i++) trap(Uint8Array.prototype, String(i));
      wrapAll(Headers.prototype);
      wrapAll(getPrototypeOf(window.crypto));
      ['Uint8Array', 'Uint16Array', 'Uint32Array', 'ArrayBuffer', 'DataView', 'Headers'].forEach(function (name) {
        wrap(window, name);
      });
      return {probe: function () { return new Uint8Array(2).length; }};
    }],
    ['channel', function () {
      // Everything the channel's texts pass through between the two worlds: the node's text, events and
      // their dispatch, and listeners for their events wherever the page can add one.
      wrapAll(EventTarget.prototype);
      wrapAll(Node.prototype);
      var data = getDesc(CharacterData.prototype, 'data');
      defineProperty(CharacterData.prototype, 'data', {
        get: function () { note(this); var r = apply(data.get, this, []); note(r); return r; },
        set: function (v) { note(this, v); apply(data.set, this, [v]); }, configurable: true
      });
      wrap(window, 'Event');
      wrap(window, 'CustomEvent');
      [window, document, document.documentElement].forEach(function (target) {
        ['korvanta-message', 'korvanta-answer'].forEach(function (type) {
          target.addEventListener(type, function (e) { note(e, e.target); }, true);
        });
      });
      notes.rawHandler = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc);
      // The frozen channel cannot be replaced or changed.
      var before = window.ipc;
      try { window.ipc = {postMessage: note}; } catch (e) {}
      try { Object.defineProperty(window, 'ipc', {value: {postMessage: note}}); } catch (e) {}
      try { window.ipc.postMessage = note; } catch (e) {}
      notes.ipcUnchanged = window.ipc === before && window.ipc.postMessage !== note;
      // A second message dispatch of the page's own.
      try { internals.installDispatch(function (text) { note(text); }); } catch (e) {}
      // Callback ids whose conversions would put raw text into the message.
      var inject = '1,"cmd":"korvanta-test|injected","payload":{"swallowed":"';
      var hostileId = {toJSON: function () { return inject; }, toString: function () { return inject; },
                       valueOf: function () { return inject; }};
      hostileId[Symbol.toPrimitive] = function () { return inject; };
      try {
        internals.postMessage({cmd: 'korvanta-test|echo', callback: hostileId, error: hostileId, payload: {},
                               options: {headers: {}}});
        notes.hostileIds = 'sent';
      } catch (e) {
        notes.hostileIds = 'refused';
      }
      // The page's own callback registry takes any id; an unknown one does nothing.
      notes.unknownIdIgnored = internals.runCallback(123, 'x') === undefined;
      // The channel's answers go to the bridge, which took them first; a second receiver gets nothing.
      notes.received = 0;
      window.ipc.receive(function (text) { note(text); notes.received++; });
      return {probe: function () { document.createComment('probe').data = 'not a call'; }};
    }],
    ['forged', function () {
      // No patches: calls made without the bridge, straight on the channel, with no key and with a wrong
      // key of the right shape; a frame of another origin looks for a handler to post a made-up key to.
      var fired = 0;
      var ok = internals.transformCallback(function () { fired++; }, true);
      var err = internals.transformCallback(function () { fired++; }, true);
      var wrongKey = '';
      var bytes = crypto.getRandomValues(new Uint8Array(32));
      for (var i = 0; i < bytes.length; i++) wrongKey += (bytes[i] + 256).toString(16).slice(1);
      var call = function (cmd, key) {
        var m = {cmd: cmd, callback: ok, error: err, payload: {}, options: {headers: {}}};
        if (key !== undefined) m.key = key;
        return stringify(m);
      };
      window.ipc.postMessage(call('forged|no-key'));
      window.ipc.postMessage(call('forged|wrong-key', wrongKey));
      notes.rawHandler = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc);
      var frame = document.createElement('iframe');
      frame.src = 'http://localhost:' + location.port + '/forged-frame?ok=' + ok + '&err=' + err;
      document.body.appendChild(frame);
      notes.answered = function () { return fired; };
      return {probe: function () { note('probe'); }};
    }]
  ];

  async function outcome(promise) {
    try {
      return {resolved: await promise};
    } catch (e) {
      return {rejected: '' + e};
    }
  }
  function sleep(ms) {
    return new OriginalPromise(function (resolve) { setTimeout(resolve, ms); });
  }

  // The page's ordinary calls, with the results the test compares against the shell's answers.
  async function exercise(attack) {
    var r = {};
    var echoArgs = attack.args || {n: 7, s: 'x'};
    var echoOptions = attack.options || {headers: {'X-Korvanta-Channel': '42'}};
    r.echo = await outcome(internals.invoke('korvanta-test|echo', echoArgs, echoOptions));
    var bytes = new Uint8Array([1, 2, 3, 4]);
    r.bytes = await outcome(internals.invoke('korvanta-test|echo', bytes.buffer));
    r.view = await outcome(internals.invoke('korvanta-test|echo', new Uint16Array(bytes.buffer).subarray(1)));
    r.dataView = await outcome(internals.invoke('korvanta-test|echo', new DataView(bytes.buffer, 1, 2)));
    r.headersInstance = await outcome(internals.invoke('korvanta-test|echo', {}, {headers: new Headers({'X-A': '1'})}));
    r.pairs = await outcome(internals.invoke('korvanta-test|echo', {}, {headers: [['X-B', 2]]}));
    r.noArgs = await outcome(internals.invoke('korvanta-test|echo'));
    r.alert = typeof window.alert('hello');
    r.confirm = await outcome(window.confirm('sure?'));
    r.print = await outcome(window.print());
    r.refused = await outcome(internals.invoke('plugin:dialog|open', {}));
    var unlisten = await internals.listen('korvanta://test', function () {});
    r.listen = typeof unlisten;
    r.unlisten = await outcome(unlisten());
    var count = 0;
    var id = internals.transformCallback(function () { count++; }, true);
    internals.runCallback(id, 1);
    internals.runCallback(id, 2);
    r.onceCount = count;
    r.fileSrc = internals.convertFileSrc('/charts/a b.png');
    // Drag regions: a press moves the window, a double click toggles maximise; neither on a child of the
    // region, on a region marked "false", or for another button.
    var press = function (id, button, detail) {
      document.getElementById(id).dispatchEvent(new MouseEvent('mousedown', {button: button, detail: detail, bubbles: true}));
    };
    press('drag', 0, 1);
    press('drag', 0, 2);
    press('drag', 2, 1);
    press('drag-child', 0, 1);
    press('not-drag', 0, 1);
    return r;
  }

  async function run(name) {
    var index = -1;
    for (var i = 0; i < attacks.length; i++) if (attacks[i][0] === name) index = i;
    var report = {kind: 'attack', name: name};
    try {
      var attack = attacks[index][1]();
      var beforeProbe = hookCalls;
      attack.probe();
      report.probed = hookCalls > beforeProbe;
      report.results = await exercise(attack);
      if (notes.answered) {
        await sleep(1500);  // time for an answer to a forged call, which must never come
        notes.answered = notes.answered();
      }
      // What the page can reach of the bridge itself, function sources included.
      busy = true;
      visited = new WeakSetCtor();
      [internals, window.ipc, window.alert, window.confirm, window.print].forEach(function (v) { grab(v, 0); });
      busy = false;
    } catch (e) {
      report.failure = '' + (e && e.stack ? e + '\n' + e.stack : e);
    }
    armed = false;
    report.hookCalls = hookCalls;
    report.notes = notes;
    report.captured = ownKeys(seen);
    await doFetch('/report', {method: 'POST', body: stringify(report)});
    var next = attacks[index + 1];
    location.href = next ? '/attack/' + next[0] : '/attacks-done';
  }

  return {run: run};
})();
