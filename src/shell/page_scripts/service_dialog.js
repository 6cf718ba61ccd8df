// Replaces the page's alert and confirm with the shell's dialog commands.
function invoke(cmd, args, options) {
  return window.__KORVANTA_INTERNALS__.invoke(cmd, args, options);
}

// Fire and forget: returns undefined at once and never blocks the page.
window.alert = function (message) {
  invoke('plugin:dialog|message', { message: String(message) });
};

// Returns the call's promise, never a plain boolean.
window.confirm = async function (message) {
  return invoke('plugin:dialog|confirm', { message: String(message) });
};
