// Path separator and list delimiter for the page.
'use strict';
window.__KORVANTA_INTERNALS__.plugins.path = Object.freeze({ sep: '/', delimiter: ':' });
