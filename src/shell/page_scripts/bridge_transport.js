// Bridge transport: sends command calls to the shell. The per-launch invoke key lives only in this closure
// and leaves it only inside a message text this script builds itself and hands to the frozen `ipc` channel.
// Calls made before the message dispatch is installed wait in a queue and go out in order.
//
// Like every bridge script it runs before any page script, and it takes here its own references to all the
// built-ins it uses. A call then reads the page's values first (payload and headers: getters, toJSON,
// proxies and other page code may run then, and see only those values), and only after that builds the
// text from primitive strings and numbers, with `+` and nothing else, and hands it to the channel: no
// JSON.stringify of an object that could inherit toJSON, no method looked up on a prototype, no property
// of a page object read once the key is in the text. Strict mode keeps the page from reaching these
// functions or their arguments through `caller` and `arguments`.
(function () {
  'use strict';
  var key = __KORVANTA_INVOKE_KEY__;
  var internals = window.__KORVANTA_INTERNALS__;

  var stringify = JSON.stringify;
  var create = Object.create;
  var defineProperty = Object.defineProperty;
  var describe = Object.getOwnPropertyDescriptor;
  var TypeErrorType = TypeError;
  // uncurry(f)(x, a, b) is f.call(x, a, b) through the original call, whatever the page does to it later.
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var Bytes = Uint8Array;
  var isView = ArrayBuffer.isView;
  var typedArray = Object.getPrototypeOf(Uint8Array.prototype);
  var bufferLength = uncurry(describe(ArrayBuffer.prototype, 'byteLength').get);
  var typedArrayName = uncurry(describe(typedArray, Symbol.toStringTag).get);
  var typedArrayBuffer = uncurry(describe(typedArray, 'buffer').get);
  var typedArrayOffset = uncurry(describe(typedArray, 'byteOffset').get);
  var typedArrayLength = uncurry(describe(typedArray, 'byteLength').get);
  var dataViewBuffer = uncurry(describe(DataView.prototype, 'buffer').get);
  var dataViewOffset = uncurry(describe(DataView.prototype, 'byteOffset').get);
  var dataViewLength = uncurry(describe(DataView.prototype, 'byteLength').get);
  // The frozen channel of message_channel.js, the only place a message text is ever handed to.
  var channelPost = window.ipc && window.ipc.postMessage;
  var keyText = stringify(key);

  // The JSON text of a string. JSON.stringify looks toJSON up on objects only, never on a string.
  function quote(text) {
    return stringify(text);
  }

  function isArrayBuffer(value) {
    try {
      bufferLength(value);  // the getter accepts nothing but a real ArrayBuffer
      return true;
    } catch (e) {
      return false;
    }
  }

  function bytesText(buffer, offset, length) {
    var bytes = new Bytes(buffer, offset, length);
    var text = '[';
    for (var i = 0; i < length; i++) text += (i === 0 ? '' : ',') + bytes[i];
    return text + ']';
  }

  // The payload as JSON text: an ArrayBuffer, typed array or DataView as the array of its bytes, anything
  // else through JSON.stringify (undefined, and so left out, for a function or symbol).
  function payloadText(payload) {
    if (payload === undefined) return '{}';
    if (typeof payload === 'object' && payload !== null) {
      if (isArrayBuffer(payload)) return bytesText(payload, 0, bufferLength(payload));
      if (isView(payload)) {
        if (typedArrayName(payload) !== undefined)
          return bytesText(typedArrayBuffer(payload), typedArrayOffset(payload), typedArrayLength(payload));
        return bytesText(dataViewBuffer(payload), dataViewOffset(payload), dataViewLength(payload));
      }
    }
    return stringify(payload);
  }

  // A callback id as the registry makes them: a whole number from 1 to 2^32 - 1.
  function idText(id) {
    if (typeof id !== 'number' || id !== id >>> 0 || id === 0) throw new TypeErrorType('invalid callback id');
    return '' + id;
  }

  // The string-valued headers as a JSON object text.
  function headersText(options) {
    var text = '';
    var headers = typeof options === 'object' && options !== null ? options.headers : undefined;
    if (typeof headers === 'object' && headers !== null) {
      for (var name in headers) {
        var value = headers[name];
        if (typeof value === 'string') text += (text === '' ? '' : ',') + quote(name) + ':' + quote(value);
      }
    }
    return '{' + text + '}';
  }

  // One message: {"cmd", "callback", "error", "payload", "options": {"headers"}, "key"}, as the shell reads it.
  function messageText(message) {
    var cmd = message.cmd;
    if (typeof cmd !== 'string') throw new TypeErrorType('the command must be a string');
    var callback = idText(message.callback);
    var error = idText(message.error);
    var headers = headersText(message.options);
    var payload = payloadText(message.payload);
    // From here on only this script's own strings: no page code runs until the text has left.
    return '{"cmd":' + quote(cmd) + ',"callback":' + callback + ',"error":' + error +
           (payload === undefined ? '' : ',"payload":' + payload) + ',"options":{"headers":' + headers +
           '},"key":' + keyText + '}';
  }

  // Texts waiting for the dispatch, in an object without a prototype: nothing of the page's is consulted.
  var queue = create(null);
  var head = 0;
  var tail = 0;
  var dispatch = null;

  // message: { cmd: string, callback: id, error: id, payload, options: { headers: { name: string } } }.
  defineProperty(internals, 'postMessage', {
    value: function (message) {
      if (typeof channelPost !== 'function') throw new TypeErrorType('the shell message channel is missing');
      var text = messageText(message);
      if (dispatch) dispatch(text);
      else queue[tail++] = text;
    }
  });

  // Called by the bridge core with the channel's postMessage; any other function, and any later call, is
  // ignored, so no dispatch of the page's can ever receive a message.
  defineProperty(internals, 'installDispatch', {
    value: function (fn) {
      if (dispatch || typeof channelPost !== 'function' || fn !== channelPost) return;
      dispatch = channelPost;
      while (head < tail) {
        var text = queue[head];
        delete queue[head++];
        dispatch(text);
      }
    }
  });
})();
