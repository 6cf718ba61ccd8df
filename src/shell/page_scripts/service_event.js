// The hook the bridge uses to drop an event listener.
'use strict';
var internals = window.__KORVANTA_INTERNALS__;
var unregisterListener = internals.unregisterListener;
internals.plugins.event = Object.freeze({
  unregisterListener: function (event, eventId) {
    unregisterListener(event, eventId);
  }
});
