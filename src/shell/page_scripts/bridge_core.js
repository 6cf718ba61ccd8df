// Bridge core: pattern record, message dispatch, callback registry with invoke and the file-path-to-URL
// converter, and the event listener registry.
//
// It runs before any page script and takes here its own references to the built-ins it uses; calls go
// through those, never through a global, prototype or method the page can replace later. The objects it
// builds for the shell have no prototype. The page's own values (a command name, arguments, headers,
// handlers) are still the page's: converting or reading them may run the page's code.
//
// What waits for the shell (the two answers of each call made here, and the listeners the shell
// accepted) lives in this closure alone, and only the shell's own texts reach it: they arrive through the
// channel's `receive`, which this script takes before any page script runs. The page's callback registry
// (transformCallback, runCallback) is another table: nothing the page runs there can settle a call of the
// bridge's or add a listener.
(function () {
  'use strict';
  var internals = window.__KORVANTA_INTERNALS__;

  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;
  var create = Object.create;
  var keys = Object.keys;
  var isArray = Array.isArray;
  var toText = String;
  var encode = encodeURIComponent;
  var PromiseType = Promise;
  var MapType = Map;
  // uncurry(f)(x, a, b) is f.call(x, a, b) through the original call, whatever the page does to it later.
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var lowerCase = uncurry(String.prototype.toLowerCase);
  var isErrorPrototypeOf = uncurry(Object.prototype.isPrototypeOf, Error.prototype);
  var mapGet = uncurry(Map.prototype.get);
  var mapSet = uncurry(Map.prototype.set);
  var mapHas = uncurry(Map.prototype.has);
  var mapDelete = uncurry(Map.prototype.delete);
  var parse = JSON.parse;
  var randomValues = uncurry(window.crypto.getRandomValues, window.crypto);
  var idBuffer = new Uint32Array(1);
  var headersHas = typeof Headers === 'function' ? uncurry(Headers.prototype.has) : null;
  var headersForEach = typeof Headers === 'function' ? uncurry(Headers.prototype.forEach) : null;
  var send = internals.postMessage;

  function define(name, value) {
    defineProperty(internals, name, { value: value });
  }
  // An object for the shell, built here, without a prototype: JSON.stringify finds no toJSON on it.
  function record(fields) {
    var out = create(null);
    for (var i = 0; i < fields.length; i += 2) out[fields[i]] = fields[i + 1];
    return out;
  }

  // Pattern record: the plain pattern, calls go straight to the shell.
  define('pattern', freeze({ pattern: 'plain' }));

  // Message dispatch: every call leaves through the frozen `ipc` channel.
  internals.installDispatch(window.ipc && window.ipc.postMessage);

  // The page's callback registry, and the answers the bridge's own calls wait for. Ids are random, and
  // unique across both.
  var callbacks = new MapType();
  var waiting = new MapType();
  function newId() {
    var id;
    do {
      randomValues(idBuffer);
      id = idBuffer[0];
    } while (id === 0 || mapHas(callbacks, id) || mapHas(waiting, id));
    return id;
  }
  function transformCallback(callback, once) {
    var id = newId();
    mapSet(callbacks, id, function (value) {
      if (once) mapDelete(callbacks, id);
      if (typeof callback === 'function') return callback(value);
    });
    return id;
  }
  function unregisterCallback(id) {
    mapDelete(callbacks, id);
  }
  function runCallback(id, value) {
    var fn = mapGet(callbacks, id);
    if (fn) fn(value);
  }
  define('transformCallback', transformCallback);
  define('unregisterCallback', unregisterCallback);
  define('runCallback', runCallback);

  function isHeaders(value) {
    if (!headersHas || typeof value !== 'object' || value === null) return false;
    try {
      headersHas(value, 'accept');  // accepts nothing but a real Headers object
      return true;
    } catch (e) {
      return false;
    }
  }

  // options.headers (an object, Headers or list of pairs) as names, lower-cased, to string values.
  function readHeaders(options) {
    var headers = create(null);
    var source = options ? options.headers : undefined;
    if (!source) return headers;
    if (isHeaders(source)) {
      headersForEach(source, function (value, name) { headers[name] = toText(value); });
    } else if (isArray(source)) {
      for (var i = 0, n = source.length; i < n; i++) {
        if (!(i in source)) continue;
        var pair = source[i];
        headers[lowerCase(toText(pair[0]))] = toText(pair[1]);
      }
    } else {
      var names = keys(source);
      for (var j = 0; j < names.length; j++) headers[lowerCase(names[j])] = toText(source[names[j]]);
    }
    return headers;
  }

  // At most this many calls wait for their answer; more are refused here, unsent. Half of what the shell
  // reads from a document in one second: a burst of calls is never cut by the shell's flood limit, which
  // would leave calls waiting for an answer that never comes.
  var maxWaiting = __KORVANTA_MAX_WAITING_CALLS__;
  var waitingCalls = 0;

  // Sends one call; exactly one of resolve and reject receives its answer, once.
  function call(cmd, args, options, resolve, reject) {
    if (waitingCalls >= maxWaiting) {
      reject("too many calls are waiting for the shell's answer");
      return;
    }
    var settled = false;
    var ok = newId();
    mapSet(waiting, ok, null);
    var err = newId();
    function settle(fn, value) {
      if (settled) return;
      settled = true;
      waitingCalls--;
      mapDelete(waiting, ok);
      mapDelete(waiting, err);
      fn(value);
    }
    mapSet(waiting, ok, function (value) { settle(resolve, value); });
    mapSet(waiting, err, function (error) { settle(reject, error); });
    waitingCalls++;
    try {
      var headers = readHeaders(options);
      send(record(['cmd', toText(cmd), 'callback', ok, 'error', err, 'payload', args,
                   'options', record(['headers', headers])]));
    } catch (e) {
      settle(reject, isErrorPrototypeOf(e) ? e.message : toText(e));
    }
  }

  // invoke(cmd, args, options): a promise settled exactly once with the command's result or error.
  function invoke(cmd, args, options) {
    return new PromiseType(function (resolve, reject) {
      call(cmd, args, options, resolve, reject);
    });
  }
  define('invoke', invoke);

  define('convertFileSrc', function (filePath, protocol) {
    var scheme = protocol || 'asset';
    return scheme + '://localhost/' + encode(filePath);
  });

  // Event listener registry: event name -> (event id -> handler). A listener exists only once the shell
  // has accepted it, in its own answer to "plugin:event|listen"; the shell then sends the event to it by
  // its id.
  var listeners = new MapType();
  function unregisterListener(event, eventId) {
    var forEvent = mapGet(listeners, event);
    if (forEvent) mapDelete(forEvent, eventId);
  }
  define('listen', function (event, handler) {
    return new PromiseType(function (resolve, reject) {
      var args = record(['event', event, 'target', record(['kind', 'Any'])]);
      call('plugin:event|listen', args, undefined, function (eventId) {
        if (!mapHas(listeners, event)) mapSet(listeners, event, new MapType());
        mapSet(mapGet(listeners, event), eventId, handler);
        resolve(function unlisten() {
          unregisterListener(event, eventId);
          return invoke('plugin:event|unlisten', record(['event', event, 'eventId', eventId]));
        });
      }, reject);
    });
  });
  define('unregisterListener', unregisterListener);

  // What the shell sends: [0, callback id, value], the answer to a call, or [1, event, event id, payload],
  // an event for one listener. An answer for an id the bridge does not wait for goes to the page's own
  // registry: the page may post calls itself, naming its own callbacks.
  function receive(text) {
    var message = parse(text);
    if (message[0] === 0) {
      var settle = mapGet(waiting, message[1]);
      if (settle) settle(message[2]);
      else runCallback(message[1], message[2]);
    } else if (message[0] === 1) {
      var forEvent = mapGet(listeners, message[1]);
      var handler = forEvent && mapGet(forEvent, message[2]);
      if (typeof handler === 'function') handler({ event: message[1], id: message[2], payload: message[3] });
    }
  }
  if (window.ipc && typeof window.ipc.receive === 'function') window.ipc.receive(receive);
})();
