// Bridge core: pattern record, message dispatch, callback registry with invoke and the file-path-to-URL
// converter, and the event listener registry.
//
// It runs before any page script and takes here its own references to the built-ins it uses; calls go
// through those, never through a global, prototype or method the page can replace later. The objects it
// builds for the shell have no prototype. The page's own values (a command name, arguments, headers,
// handlers) are still the page's: converting or reading them may run the page's code.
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
  var mapForEach = uncurry(Map.prototype.forEach);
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

  // Callback registry. Ids are random so that a late answer meant for an earlier page cannot reach a
  // callback of this one.
  var callbacks = new MapType();
  function newId() {
    var id;
    do {
      randomValues(idBuffer);
      id = idBuffer[0];
    } while (id === 0 || mapHas(callbacks, id));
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

  // Sends one call; exactly one of resolve and reject receives its answer, once.
  function call(cmd, args, options, resolve, reject) {
    var settled = false;
    var ok, err;
    function settle(fn, value) {
      if (settled) return;
      settled = true;
      unregisterCallback(ok);
      unregisterCallback(err);
      fn(value);
    }
    ok = transformCallback(function (value) { settle(resolve, value); }, true);
    err = transformCallback(function (error) { settle(reject, error); }, true);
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

  // Event listener registry: event name -> (event id -> callback id). A listener exists only once the
  // shell has accepted it through "plugin:event|listen".
  var listeners = new MapType();
  function unregisterListener(event, eventId) {
    var forEvent = mapGet(listeners, event);
    if (!forEvent) return;
    var callbackId = mapGet(forEvent, eventId);
    mapDelete(forEvent, eventId);
    if (callbackId !== undefined) unregisterCallback(callbackId);
  }
  define('listen', function (event, handler) {
    var callbackId = transformCallback(handler, false);
    return new PromiseType(function (resolve, reject) {
      var args = record(['event', event, 'target', record(['kind', 'Any']), 'handler', callbackId]);
      call('plugin:event|listen', args, undefined, function (eventId) {
        if (!mapHas(listeners, event)) mapSet(listeners, event, new MapType());
        mapSet(mapGet(listeners, event), eventId, callbackId);
        resolve(function unlisten() {
          unregisterListener(event, eventId);
          return invoke('plugin:event|unlisten', record(['event', event, 'eventId', eventId]));
        });
      }, function (error) {
        unregisterCallback(callbackId);
        reject(error);
      });
    });
  });
  define('unregisterListener', unregisterListener);
  // The shell delivers its events here, to the listeners registered for them when the event arrives.
  define('dispatchEvent', function (event, payload) {
    var forEvent = mapGet(listeners, event);
    if (!forEvent) return;
    var entries = create(null);
    var count = 0;
    mapForEach(forEvent, function (callbackId, eventId) {
      entries[count++] = eventId;
      entries[count++] = callbackId;
    });
    for (var i = 0; i < count; i += 2) runCallback(entries[i + 1], { event: event, id: entries[i], payload: payload });
  });
})();
