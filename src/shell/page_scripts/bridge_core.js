// Bridge core: pattern record, message dispatch, callback registry with invoke and the file-path-to-URL
// converter, and the event listener registry.
(function () {
  var internals = window.__KORVANTA_INTERNALS__;
  function define(name, value) {
    Object.defineProperty(internals, name, { value: value });
  }

  // Pattern record: the plain pattern, calls go straight to the shell.
  define('pattern', Object.freeze({ pattern: 'plain' }));

  // Message dispatch: every call leaves through the frozen `ipc` channel.
  var channel = window.ipc;
  internals.installDispatch(function (text) {
    channel.postMessage(text);
  });

  // Callback registry. Ids are random so that a late answer meant for an earlier page cannot reach a
  // callback of this one.
  var callbacks = new Map();
  function newId() {
    var id;
    do {
      id = window.crypto.getRandomValues(new Uint32Array(1))[0];
    } while (id === 0 || callbacks.has(id));
    return id;
  }
  function transformCallback(callback, once) {
    var id = newId();
    callbacks.set(id, function (value) {
      if (once) callbacks.delete(id);
      if (typeof callback === 'function') return callback(value);
    });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  function runCallback(id, value) {
    var fn = callbacks.get(id);
    if (fn) fn(value);
  }
  define('transformCallback', transformCallback);
  define('unregisterCallback', unregisterCallback);
  define('runCallback', runCallback);

  function toPayload(args) {
    if (args instanceof ArrayBuffer) return Array.from(new Uint8Array(args));
    if (ArrayBuffer.isView(args)) return Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    return args;
  }

  // invoke(cmd, args, options): a promise settled exactly once with the command's result or error.
  function invoke(cmd, args, options) {
    return new Promise(function (resolve, reject) {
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
        var headers = {};
        if (options && options.headers) {
          var source = options.headers;
          if (typeof Headers !== 'undefined' && source instanceof Headers) {
            source.forEach(function (value, name) { headers[name] = String(value); });
          } else if (Array.isArray(source)) {
            source.forEach(function (pair) { headers[String(pair[0]).toLowerCase()] = String(pair[1]); });
          } else {
            Object.keys(source).forEach(function (name) { headers[name.toLowerCase()] = String(source[name]); });
          }
        }
        internals.postMessage({
          cmd: String(cmd),
          callback: ok,
          error: err,
          payload: toPayload(args === undefined ? {} : args),
          options: { headers: headers }
        });
      } catch (e) {
        settle(reject, e instanceof Error ? e.message : String(e));
      }
    });
  }
  define('invoke', invoke);

  define('convertFileSrc', function (filePath, protocol) {
    var scheme = protocol || 'asset';
    return scheme + '://localhost/' + encodeURIComponent(filePath);
  });

  // Event listener registry: event name -> (event id -> callback id). A listener exists only once the
  // shell has accepted it through "plugin:event|listen".
  var listeners = new Map();
  function unregisterListener(event, eventId) {
    var forEvent = listeners.get(event);
    if (!forEvent) return;
    var callbackId = forEvent.get(eventId);
    forEvent.delete(eventId);
    if (callbackId !== undefined) unregisterCallback(callbackId);
  }
  define('listen', function (event, handler) {
    var callbackId = transformCallback(handler, false);
    return invoke('plugin:event|listen', { event: event, target: { kind: 'Any' }, handler: callbackId }).then(
      function (eventId) {
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event).set(eventId, callbackId);
        return function unlisten() {
          unregisterListener(event, eventId);
          return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
        };
      },
      function (error) {
        unregisterCallback(callbackId);
        throw error;
      }
    );
  });
  define('unregisterListener', unregisterListener);
  // The shell delivers its events here, to the listeners registered for them.
  define('dispatchEvent', function (event, payload) {
    var forEvent = listeners.get(event);
    if (!forEvent) return;
    Array.from(forEvent.entries()).forEach(function (entry) {
      runCallback(entry[1], { event: event, id: entry[0], payload: payload });
    });
  });
})();
