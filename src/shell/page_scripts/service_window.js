// Drag regions: a primary-button press on an element marked with data-korvanta-drag-region moves the
// window; a double click toggles maximise.
var attribute = 'data-korvanta-drag-region';
function invoke(cmd) {
  window.__KORVANTA_INTERNALS__.invoke(cmd, {}).catch(function () {});
}
document.addEventListener('mousedown', function (e) {
  var target = e.target;
  if (e.button !== 0 || !target || typeof target.hasAttribute !== 'function') return;
  if (!target.hasAttribute(attribute) || target.getAttribute(attribute) === 'false') return;
  e.preventDefault();
  if (e.detail === 2) invoke('plugin:window|internal_toggle_maximize');
  else invoke('plugin:window|start_dragging');
});
