// The shell's end of the message channel. The backend runs it in a script world of the shell's own, in
// the top-level document only, before the page world's scripts, and registers the "ipc" message handler
// in that world alone: page script, and every frame of any origin, finds no handler of the shell's.
//
// It shares one comment node with message_channel.js: whichever of the two runs first appends it to the
// document, the other takes it out again, both before any script of the page runs; from then on only
// those two scripts hold the node. A message arrives as the node's text with a "korvanta-message" event. This world's objects are its own
// (the page cannot patch them), so what it reads here is the document's own: its address, and an
// identity it makes for this document. It hands the handler [document, address, text]; a text longer
// than the shell accepts is cut just past that length, for the shell to refuse, so that nothing larger
// crosses to the shell.
//
// The shell's answers and events come back the same way: the backend runs __KORVANTA_DELIVER__ here, in
// this world, with the identity of the document they are for and their text; this document's alone goes
// on, as the node's text with a "korvanta-answer" event, to the bridge in the page's world. No page script
// can call it or make that event, so nothing but the shell's own answer ever reaches the bridge there.
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.ipc;
  if (!handler) return;
  var maxLength = __KORVANTA_MAX_MESSAGE_BYTES__ + 1;

  var bytes = new Uint8Array(16);
  window.crypto.getRandomValues(bytes);
  var documentId = '';
  for (var i = 0; i < bytes.length; i++) documentId += (bytes[i] + 256).toString(16).slice(1);

  var node = document.lastChild;
  while (node && !(node.nodeType === 8 && node.data === 'korvanta-channel')) node = node.previousSibling;
  if (node) {
    document.removeChild(node);
  } else {
    node = document.createComment('korvanta-channel');
    document.appendChild(node);
  }
  node.addEventListener('korvanta-message', function () {
    var text = node.data;
    if (text.length > maxLength) text = text.slice(0, maxLength);
    handler.postMessage([documentId, location.href, text]);
  });

  Object.defineProperty(window, '__KORVANTA_DELIVER__', {
    value: function (document, text) {
      // Another document's (the window has moved on), or the page world's end has not taken the node out
      // of the document yet, where a page script could read it.
      if (document !== documentId || node.parentNode !== null) return;
      node.data = text;
      node.dispatchEvent(new Event('korvanta-answer'));
      node.data = '';
    }
  });
})();
