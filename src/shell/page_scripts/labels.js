// Labels of the window and web view this page lives in.
(function () {
  'use strict';
  var windowLabel = __KORVANTA_WINDOW_LABEL__;
  var webviewLabel = __KORVANTA_WEBVIEW_LABEL__;
  Object.defineProperty(window.__KORVANTA_INTERNALS__, 'metadata', {
    value: Object.freeze({
      currentWindow: Object.freeze({ label: windowLabel }),
      currentWebview: Object.freeze({ windowLabel: windowLabel, label: webviewLabel })
    })
  });
})();
