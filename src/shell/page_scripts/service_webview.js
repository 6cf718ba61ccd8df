// window.print asks the shell to print the web view and returns that call's promise.
window.print = function () {
  return window.__KORVANTA_INTERNALS__.invoke('plugin:webview|print', {});
};
