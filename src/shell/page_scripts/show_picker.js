// In the page's world of the top-level document: showPicker, patched with references taken before any
// page script runs, tells the shell's world (file_input.js), through the comment node the two share,
// whether the input it opens picks folders.
(function () {
  'use strict';
  var node = document.lastChild;
  while (node && !(node.nodeType === 8 && node.data === 'korvanta-show-picker')) node = node.previousSibling;
  if (node) {
    document.removeChild(node);
  } else {
    node = document.createComment('korvanta-show-picker');
    document.appendChild(node);
  }
  var proto = HTMLInputElement.prototype;
  var showPicker = proto.showPicker;
  if (typeof showPicker !== 'function') return;
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var getter = function (holder, name) { return uncurry(Object.getOwnPropertyDescriptor(holder, name).get); };
  var setText = uncurry(Object.getOwnPropertyDescriptor(CharacterData.prototype, 'data').set);
  var dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  var inputType = getter(proto, 'type');
  var picksFolders = getter(proto, 'webkitdirectory');
  var hasAttribute = uncurry(Element.prototype.hasAttribute);
  var apply = Reflect.apply;
  var EventType = Event;
  proto.showPicker = function showPicker() {
    try {
      if (inputType(this) === 'file') {
        setText(node, picksFolders(this) || hasAttribute(this, 'directory') ? 'folders' : 'files');
        dispatch(node, new EventType('korvanta-show-picker'));
      }
    } catch (e) {}
    return apply(showPicker, this, arguments);
  };
})();
