// Bridge bootstrap: tells the page it runs inside Korvanta and creates the bridge's internals object.
(function () {
  'use strict';
  Object.defineProperty(window, 'isKorvanta', {
    value: true,
    writable: false,
    enumerable: false,
    configurable: false
  });
  if (!Object.prototype.hasOwnProperty.call(window, '__KORVANTA_INTERNALS__')) {
    Object.defineProperty(window, '__KORVANTA_INTERNALS__', {
      value: { plugins: {} },
      writable: false,
      enumerable: false,
      configurable: false
    });
  }
})();
