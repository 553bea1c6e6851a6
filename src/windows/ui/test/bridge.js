// Stands in for the program's side of the page bridge: injected before a page's own script, it
// records every posted message (which must be JSON text) and every content-security violation.
(() => {
  window.__posted = [];
  window.__bad = [];
  window.__csp = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__csp.push(e.violatedDirective + ' ' + (e.blockedURI || e.sourceFile || ''));
  });
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage(m) {
      if (typeof m !== 'string') {
        window.__bad.push(String(m));
        return;
      }
      window.__posted.push(JSON.parse(m));
    },
    addEventListener() {},
    removeEventListener() {},
  };
})();
