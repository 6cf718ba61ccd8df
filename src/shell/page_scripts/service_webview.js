// window.print asks the shell to print the web view and returns that call's promise.
'use strict';
var invoke = window.__KORVANTA_INTERNALS__.invoke;
var create = Object.create;
window.print = function () {
  return invoke('plugin:webview|print', create(null));
};
