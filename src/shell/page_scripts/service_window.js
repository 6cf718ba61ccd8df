// Drag regions: a primary-button press on an element marked with data-korvanta-drag-region moves the
// window; a double click toggles maximise.
'use strict';
var attribute = 'data-korvanta-drag-region';
var invoke = window.__KORVANTA_INTERNALS__.invoke;
var create = Object.create;
var uncurry = Function.prototype.bind.bind(Function.prototype.call);
function getter(proto, name) {
  return uncurry(Object.getOwnPropertyDescriptor(proto, name).get);
}
var target = getter(Event.prototype, 'target');
var button = getter(MouseEvent.prototype, 'button');
var detail = getter(UIEvent.prototype, 'detail');
var preventDefault = uncurry(Event.prototype.preventDefault);
var hasAttribute = uncurry(Element.prototype.hasAttribute);
var getAttribute = uncurry(Element.prototype.getAttribute);
var then = uncurry(Promise.prototype.then);
function ignore() {}
function send(cmd) {
  then(invoke(cmd, create(null)), undefined, ignore);
}
// Whether the element itself carries the attribute; false for anything that is not an element.
function isDragRegion(element) {
  try {
    return hasAttribute(element, attribute) && getAttribute(element, attribute) !== 'false';
  } catch (e) {
    return false;
  }
}
document.addEventListener('mousedown', function (e) {
  if (button(e) !== 0 || !isDragRegion(target(e))) return;
  preventDefault(e);
  if (detail(e) === 2) send('plugin:window|internal_toggle_maximize');
  else send('plugin:window|start_dragging');
});
