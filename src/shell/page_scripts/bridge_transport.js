// Bridge transport: sends command calls to the shell. The per-launch invoke key lives only in this
// closure. Calls made before the message dispatch is installed wait in a queue and go out in order.
(function () {
  var key = __KORVANTA_INVOKE_KEY__;
  var internals = window.__KORVANTA_INTERNALS__;
  var stringify = JSON.stringify;
  var queue = [];
  var dispatch = null;

  function send(message) {
    var text = stringify({
      cmd: message.cmd,
      callback: message.callback,
      error: message.error,
      payload: message.payload,
      options: message.options,
      key: key
    });
    dispatch(text);
  }

  Object.defineProperty(internals, 'postMessage', {
    value: function (message) {
      if (dispatch) send(message);
      else queue.push(message);
    }
  });

  // Called once by the bridge core; later calls are ignored.
  Object.defineProperty(internals, 'installDispatch', {
    value: function (fn) {
      if (dispatch || typeof fn !== 'function') return;
      dispatch = fn;
      while (queue.length) send(queue.shift());
    }
  });
})();
