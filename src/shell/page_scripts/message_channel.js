// Message channel: a frozen `ipc` object whose postMessage hands one string to the shell's "ipc" handler.
// That handler lives in the shell's own script world (isolated_channel.js), which this page world reaches
// only through one comment node that the two scripts share: whichever of them runs first (the engine
// runs the two worlds' scripts in either order, both before any script of the page) appends it to the
// document, marked "korvanta-channel", and the other takes it out again. From then on only these two
// scripts hold the node. Each text travels as the node's text with a "korvanta-message" event, which only
// the shell's listener hears: the node is in no document, so the event goes nowhere else. A text is
// written only while the node is out of the document, that is, once the shell's world has taken it.
//
// The shell's answers and events come back on the same node, as its text with a "korvanta-answer" event
// that only the shell's world makes (isolated_channel.js); `receive` names the one function that gets
// them. The bridge core gives its own at document start, before any page script, and any later call is
// ignored: no page script can receive them in its place, nor hand the core a text of its own.
//
// It keeps its own references to every built-in it uses, so a page that later replaces String, Event,
// the node's prototypes or their members sees nothing of what passes here.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'ipc')) return;
  var node = document.lastChild;
  while (node && !(node.nodeType === 8 && node.data === 'korvanta-channel')) node = node.previousSibling;
  if (node) {
    document.removeChild(node);
  } else {
    node = document.createComment('korvanta-channel');
    document.appendChild(node);
  }

  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var parentOf = uncurry(Object.getOwnPropertyDescriptor(Node.prototype, 'parentNode').get);
  var TypeErrorType = TypeError;
  var text = Object.getOwnPropertyDescriptor(CharacterData.prototype, 'data');
  var getText = uncurry(text.get);
  var setText = uncurry(text.set);
  var dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  var EventType = Event;
  var toText = String;
  var receiver = null;
  node.addEventListener('korvanta-answer', function () {
    if (receiver) receiver(getText(node));
  });
  Object.defineProperty(window, 'ipc', {
    value: Object.freeze({
      postMessage: function (message) {
        if (parentOf(node) !== null) throw new TypeErrorType('the shell message channel is missing');
        setText(node, toText(message));
        dispatch(node, new EventType('korvanta-message'));
        setText(node, '');
      },
      receive: function (fn) {
        if (receiver === null && typeof fn === 'function') receiver = fn;
      }
    }),
    writable: false,
    enumerable: false,
    configurable: false
  });
})();
