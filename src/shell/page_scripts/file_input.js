// The file-input helper, in the shell's own script world of the top-level document. The engine's
// file-chooser request does not say whether the input asked for folders (<input type=file webkitdirectory>):
// this script and show_picker.js tell the backend which kind of input a person is about to open there, just
// before the engine asks: a click on a file input, heard first of all in the capture phase, and a call of
// showPicker. A frame's file input keeps the engine's own behaviour.
//
// Here: the click listener, reading the input's own properties (the page cannot shadow them in this world),
// and the end of a channel like the bridge's (one comment node that whichever of the two scripts runs first
// appends to the document and the other takes out, both before any page script runs) on which the
// showPicker patch tells its input. Both go to the "korvantaFileInput" message handler.
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.korvantaFileInput;
  if (!channel) return;
  function tell(input) {
    if (input instanceof HTMLInputElement && input.type === 'file')
      channel.postMessage(input.webkitdirectory || input.hasAttribute('directory') ? 'folders' : 'files');
  }
  window.addEventListener('click', function (e) { tell(e.target); }, true);
  var node = document.lastChild;
  while (node && !(node.nodeType === 8 && node.data === 'korvanta-show-picker')) node = node.previousSibling;
  if (node) {
    document.removeChild(node);
  } else {
    node = document.createComment('korvanta-show-picker');
    document.appendChild(node);
  }
  node.addEventListener('korvanta-show-picker', function () {
    channel.postMessage(node.data === 'folders' ? 'folders' : 'files');
  });
})();
