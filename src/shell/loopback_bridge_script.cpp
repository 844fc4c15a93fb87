// The page-side half of the loopback bridge: window.velmo over fetch and server-sent events.
#include "shell/loopback_shell.h"

#include "common/json.h"

namespace velmo {

namespace {

// Subscriptions live in handlers by event name: the first handler for a name attaches one listener
// to the stream, and later ones join its list. dispatch walks a copy of that list, so a handler
// that unsubscribes while running does not make the next one be skipped. EventSource cannot send
// custom headers, so the stream presents its token in the query, while posts use X-Velmo-Token. A
// reconnect fires open again, and the ready flag keeps the ready post to one per page load. call
// rejects on an "error" key whatever the HTTP status, so a 400 answer reaches the caller as its
// text.
const char* kScript = R"JS((function () {
  'use strict';
  var token = __TOKEN__;
  var headers = { 'Content-Type': 'application/json', 'X-Velmo-Token': token };
  var handlers = Object.create(null);
  var source = null;
  var ready = false;

  function post(path, body) {
    return fetch(path, { method: 'POST', headers: headers, body: JSON.stringify(body),
                         credentials: 'same-origin', cache: 'no-store' });
  }

  function call(name, args) {
    return post('/bridge/call', { method: name, args: args }).then(function (r) {
      return r.json();
    }, function (e) {
      throw String(e && e.message || e);
    }).then(function (m) {
      if (m && Object.prototype.hasOwnProperty.call(m, 'error')) throw String(m.error);
      return m ? m.result : null;
    });
  }

  function dispatch(name, ev) {
    var payload = null;
    try { payload = JSON.parse(ev.data); } catch (e) { return; }
    var list = (handlers[name] || []).slice();
    for (var i = 0; i < list.length; i++) {
      try { list[i](payload); } catch (e) { console.error(e); }
    }
  }

  function listen(name) {
    if (source) source.addEventListener(name, function (ev) { dispatch(name, ev); });
  }

  function EventsOn(name, handler) {
    name = String(name);
    if (typeof handler !== 'function') return function () {};
    if (!handlers[name]) {
      handlers[name] = [];
      listen(name);
    }
    handlers[name].push(handler);
    return function () {
      var list = handlers[name] || [];
      var at = list.indexOf(handler);
      if (at >= 0) list.splice(at, 1);
    };
  }

  function reportWindow() {
    post('/bridge/window', { visible: document.visibilityState !== 'hidden',
                             focused: document.hasFocus() }).catch(function () {});
  }

  function domReady() {
    if (ready) return;
    ready = true;
    reportWindow();
    post('/bridge/ready', {}).catch(function () {});
  }

  // The App: any method name becomes a call returning a promise. "then" is left out so that
  // the object is never mistaken for a promise itself.
  var App = new Proxy(Object.create(null), {
    get: function (target, name) {
      if (typeof name !== 'string' || name === 'then') return undefined;
      return function () { return call(name, Array.prototype.slice.call(arguments)); };
    }
  });

  window.velmo = Object.freeze({
    App: App,
    EventsOn: EventsOn,
    // A browser tab cannot be minimised by its page.
    WindowMinimise: function () {}
  });

  source = new EventSource('/bridge/events?token=' + encodeURIComponent(token));
  Object.keys(handlers).forEach(listen);
  // The program is told the page is ready once events can reach it, or after a while anyway.
  var fallback = setTimeout(function () {
    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', domReady);
    } else {
      domReady();
    }
  }, 3000);
  source.addEventListener('open', function () {
    clearTimeout(fallback);
    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', domReady);
    } else {
      domReady();
    }
  });
  document.addEventListener('visibilitychange', reportWindow);
  window.addEventListener('focus', reportWindow);
  window.addEventListener('blur', reportWindow);
})();
)JS";

}  // namespace

// Builds the script for one token. The result holds the token in clear, so it may go only to a
// requester that has already passed the token check, as handle does.
std::string loopbackBridgeScript(const std::string& token) {
  std::string out = kScript;
  const std::string mark = "__TOKEN__";
  // The token goes in as a JSON string, quotes included, so ab12 turns the line into var token =
  // "ab12"; and the template must not add quotes of its own. Only the first mark is replaced, and
  // the template has to keep one: without it find gives npos and replace throws.
  out.replace(out.find(mark), mark.size(), dumpJson(OrderedJson(token)));
  return out;
}

}  // namespace velmo
