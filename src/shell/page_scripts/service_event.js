// The hook the bridge uses to drop an event listener.
window.__KORVANTA_INTERNALS__.plugins.event = Object.freeze({
  unregisterListener: function (event, eventId) {
    window.__KORVANTA_INTERNALS__.unregisterListener(event, eventId);
  }
});
