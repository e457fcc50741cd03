// Records the language events of the runtime test page.
window.langEvents = [];
document.addEventListener('tvn:langchange', function (event) { window.langEvents.push(event.detail.lang); });
