// Replaces the page's alert and confirm with the shell's dialog commands.
'use strict';
var invoke = window.__KORVANTA_INTERNALS__.invoke;
var toText = String;
var create = Object.create;

function messageArgs(message) {
  var args = create(null);
  args.message = toText(message);
  return args;
}

// Fire and forget: returns undefined at once and never blocks the page.
window.alert = function (message) {
  invoke('plugin:dialog|message', messageArgs(message));
};

// Returns the call's promise, never a plain boolean.
window.confirm = function (message) {
  return invoke('plugin:dialog|confirm', messageArgs(message));
};
