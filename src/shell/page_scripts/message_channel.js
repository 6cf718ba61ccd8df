// Message channel: a frozen `ipc` object whose postMessage hands one string to the shell's "ipc" handler.
// It runs first, before any page script, and keeps its own references to the engine's handler function and
// to String, so a page that later replaces String, the handler's prototype or the handler's postMessage
// sees nothing of what passes here.
(function () {
  'use strict';
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (!handler || Object.prototype.hasOwnProperty.call(window, 'ipc')) return;
  var post = handler.postMessage.bind(handler);
  var toText = String;
  Object.defineProperty(window, 'ipc', {
    value: Object.freeze({
      postMessage: function (message) {
        post(toText(message));
      }
    }),
    writable: false,
    enumerable: false,
    configurable: false
  });
})();
