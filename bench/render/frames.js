// The frame clock of the render benchmark's pages: `frameClock.frame()` at the start of every
// requestAnimationFrame draw notes the moment (performance.now(), ms). About once a second the moments
// noted since the last report go to the server as one request, with the page's clock at sending, so that
// the driver can put them on its own clock (the server logs each request's arrival). A load is told
// apart from another by a random id.
(function () {
  'use strict';
  var id = Math.random().toString(36).slice(2, 10);
  var pending = [];
  var sent = 0;
  var last = 0;
  function report(now) {
    var query = 'id=' + id + '&n=' + sent + '&now=' + now.toFixed(2) + '&t=' +
        pending.map(function (t) { return t.toFixed(2); }).join(',');
    sent += 1;
    pending = [];
    last = now;
    fetch('/render/frames?' + query, {cache: 'no-store'}).catch(function () {});
  }
  window.frameClock = {
    frame: function () {
      var now = performance.now();
      pending.push(now);
      if (now - last >= 1000) report(now);
    }
  };
})();
