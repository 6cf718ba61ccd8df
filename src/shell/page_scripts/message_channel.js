// Message channel: a frozen `ipc` object whose postMessage hands one string to the shell's "ipc" handler.
(function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (!handler || Object.prototype.hasOwnProperty.call(window, 'ipc')) return;
  var post = handler.postMessage.bind(handler);
  Object.defineProperty(window, 'ipc', {
    value: Object.freeze({
      postMessage: function (message) {
        post(String(message));
      }
    }),
    writable: false,
    enumerable: false,
    configurable: false
  });
})();
