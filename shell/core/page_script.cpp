/*
 * Assembles the JavaScript that connects a page to the shell. The core script turns an invocation
 * into JSON text for the message handler and the reply into a resolved or rejected promise, and it
 * keeps the listener tables that __emit and __dragDrop deliver to. The optional scripts fetch
 * window.__veltoShell as soon as they run, so they have to follow the core. page_script fills the
 * core's placeholders and appends the options asked for, and drag_drop_script builds a later call
 * into the finished bridge.
 */
#include "shell/core/page_script.hpp"

#include <nlohmann/json.hpp>

namespace shell::core {

namespace {

// A second run in the same page returns at once, which keeps the listeners already registered.
// toBase64 works in steps of 0x8000 bytes because apply passes each byte as an argument and
// engines limit how many a call may have. The tables have no prototype, so an event called
// "constructor" finds no inherited entry. deliver walks a snapshot of the ids: a handler removed
// meanwhile is skipped, one added meanwhile waits for the next event, and one that throws doesn't
// stop the others.
constexpr std::string_view kCore = R"JS(
(function () {
  'use strict';
  if (window.__veltoShell) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers[__HANDLER__];
  function toBase64(view) {
    var bytes = new Uint8Array(view.buffer || view, view.byteOffset || 0, view.byteLength);
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function invoke(cmd, args) {
    if (!port) return Promise.reject('the shell bridge is not available');
    var msg;
    try {
      msg = { cmd: String(cmd) };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) msg.bytes = toBase64(args);
      else msg.args = args === undefined ? {} : args;
      msg = JSON.stringify(msg);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return port.postMessage(msg).then(function (text) {
      var reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }
  var listeners = Object.create(null);
  var dragListeners = Object.create(null);
  var nextId = 1;
  function register(table, key, handler) {
    var id = nextId++;
    (table[key] = table[key] || Object.create(null))[id] = handler;
    return Promise.resolve(function () { if (table[key]) delete table[key][id]; });
  }
  function deliver(table, key, value) {
    var entries = table[key];
    if (!entries) return;
    Object.keys(entries).forEach(function (id) {
      var h = entries[id];
      if (!h) return;
      try { h(value); } catch (e) { console.error(e); }
    });
  }
  var api = {
    invoke: invoke,
    listen: function (event, handler) {
      if (!__EVENTS__) return Promise.resolve(function () {});
      return register(listeners, String(event), handler);
    },
    convertFileSrc: function (key, scheme) {
      return (scheme || 'asset') + '://localhost/' + encodeURIComponent(key);
    },
    onDragDrop: function (handler) {
      if (!__EVENTS__) return Promise.resolve(function () {});
      return register(dragListeners, 'dnd', handler);
    },
    __emit: function (event, payload) { deliver(listeners, event, payload); },
    __dragDrop: function (e) { deliver(dragListeners, 'dnd', e); }
  };
  Object.freeze(api);
  Object.defineProperty(window, '__veltoShell', { value: api, writable: false, configurable: false });
})();
)JS";

// confirm gives a promise, not a boolean, so a page has to await it; the promise itself would
// count as true in a condition. A failed invocation is answered as false, the same as Cancel.
constexpr std::string_view kDialog = R"JS(
(function () {
  'use strict';
  var shell = window.__veltoShell;
  window.alert = function (message) {
    shell.invoke('plugin:dialog|message', { message: String(message) }).catch(function () {});
  };
  window.confirm = function (message) {
    return shell.invoke('plugin:dialog|message', { message: String(message), buttons: 'OkCancel' })
      .then(function (answer) { return answer === 'Ok'; }, function () { return false; });
  };
})();
)JS";

// The title is written after the options are copied, so an `title` among the options can't
// displace the constructor's. mapPermission turns both prompt states into 'default', the word the
// web API uses for undecided. Reading `permission` gives 'granted' without asking the shell, and
// close does nothing.
constexpr std::string_view kNotification = R"JS(
(function () {
  'use strict';
  var shell = window.__veltoShell;
  function mapPermission(state) {
    return state === 'prompt' || state === 'prompt-with-rationale' ? 'default' : state;
  }
  function ShellNotification(title, options) {
    if (!(this instanceof ShellNotification)) throw new TypeError("Failed to construct 'Notification': use 'new'");
    options = options || {};
    this.title = String(title);
    this.body = options.body === undefined ? '' : String(options.body);
    var payload = {};
    Object.keys(options).forEach(function (k) { payload[k] = options[k]; });
    payload.title = this.title;
    shell.invoke('plugin:notification|notify', { options: payload }).catch(function () {});
  }
  ShellNotification.prototype.close = function () {};
  Object.defineProperty(ShellNotification, 'permission', { get: function () { return 'granted'; } });
  ShellNotification.requestPermission = function (callback) {
    return shell.invoke('plugin:notification|request_permission').then(function (state) {
      state = mapPermission(state);
      if (typeof callback === 'function') callback(state);
      return state;
    });
  };
  window.Notification = ShellNotification;
})();
)JS";

// composedPath runs from the clicked element outwards, so the first anchor found is the innermost.
// A link without a target of its own takes the one from <base>. preventDefault comes after all the
// checks, so a link that isn't passed to the shell keeps its normal behaviour.
constexpr std::string_view kOpener = R"JS(
(function () {
  'use strict';
  var shell = window.__veltoShell;
  var external = ['http:', 'https:', 'mailto:', 'tel:'];
  // On the window, the last stop of a click: the page's own link handling (on the document or
  // below) decides first, and a click it already handled is left alone, so no link opens twice.
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = typeof e.composedPath === 'function' ? e.composedPath() : [];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      if (path[i] instanceof HTMLAnchorElement || (path[i] && path[i].tagName === 'A')) { link = path[i]; break; }
    }
    if (!link || !link.href) return;
    var base = document.querySelector('base');
    var target = link.target || (base && base.target) || '';
    if (!(target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(link.href, document.baseURI); } catch (err) { return; }
    if (external.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    shell.invoke('plugin:opener|open_url', { url: url.href }).catch(function (err) { console.error(err); });
  });
})();
)JS";

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, since an empty string matches at every position.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

std::string page_script(const PageScriptOptions& options) {
  std::string core(kCore);
  // dump() adds the quotes and any escapes, so the lookup becomes handlers["velto"], a valid
  // string literal whatever the name contains.
  replace_all(core, "__HANDLER__", nlohmann::json(std::string(kBridgeHandler)).dump());
  // Goes into both listen and onDragDrop. With false they still return a promise of a function
  // that does nothing, so page code can unsubscribe in the same way in either case.
  replace_all(core, "__EVENTS__", options.events ? "true" : "false");
  std::string out = core;
  if (options.dialog) out += kDialog;
  if (options.notification) out += kNotification;
  if (options.opener) out += kOpener;
  return out;
}

// The JSON text becomes part of the script's source and must be one complete value:
// {"type":"drop"} gives __dragDrop({"type":"drop"}). The test in front makes the script do nothing
// in a page without the bridge.
std::string drag_drop_script(std::string_view event_json) {
  return "window.__veltoShell && window.__veltoShell.__dragDrop(" + std::string(event_json) + ");";
}

}  // namespace shell::core
