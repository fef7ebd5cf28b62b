// Runs the injected page script in Node against a small stand-in for the page (window, document,
// links, the WebKit message handler) and checks what it sends to the shell.
#include "shell/core/page_script.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

constexpr const char* kHarness = R"JS(
const sent = [];
let clickListener = null;
class HTMLAnchorElement { constructor(href, target) { this.href = href; this.target = target || ''; this.tagName = 'A'; } }
class Div { constructor() { this.tagName = 'DIV'; } }
let baseTarget = null;
globalThis.HTMLAnchorElement = HTMLAnchorElement;
globalThis.document = {
  baseURI: 'velto://localhost/index.html',
  addEventListener(type, fn) { if (type === 'click') clickListener = fn; },
  querySelector(sel) { return sel === 'base' && baseTarget !== null ? { target: baseTarget } : null; },
};
globalThis.window = globalThis;
window.addEventListener = (type, fn) => { if (type === 'click') clickListener = fn; };
window.webkit = { messageHandlers: { velto: { postMessage(text) {
  const msg = JSON.parse(text);
  sent.push(msg);
  if (msg.cmd === 'plugin:dialog|message') return Promise.resolve(JSON.stringify({ ok: true, value: msg.args.buttons === 'OkCancel' && msg.args.message === 'yes?' ? 'Ok' : 'Cancel' }));
  if (msg.cmd === 'boom') return Promise.resolve(JSON.stringify({ ok: false, error: 'it failed' }));
  return Promise.resolve(JSON.stringify({ ok: true, value: null }));
} } } };
__SCRIPT__
function click(path, mods = {}) {
  let prevented = false;
  const e = Object.assign({ defaultPrevented: false, button: 0, metaKey: false, altKey: false, ctrlKey: false, shiftKey: false,
    composedPath: () => path, preventDefault() { prevented = true; } }, mods);
  const before = sent.length;
  clickListener(e);
  const opened = sent.slice(before).filter((m) => m.cmd === 'plugin:opener|open_url').map((m) => m.args.url);
  return { prevented, opened };
}
(async () => {
  const out = {};
  const blank = (href) => new HTMLAnchorElement(href, '_blank');
  out.blankHttps = click([blank('https://example.org/a'), new Div()]);
  out.blankMatrix = click([blank('matrix:r/room:example.org')]);
  out.plainHttps = click([new HTMLAnchorElement('https://example.org/')]);
  out.ctrlHttps = click([new HTMLAnchorElement('https://example.org/')], { ctrlKey: true });
  out.shiftMail = click([new HTMLAnchorElement('mailto:a@example.org')], { shiftKey: true });
  out.altBlank = click([blank('https://example.org/')], { altKey: true });
  out.middle = click([blank('https://example.org/')], { button: 1 });
  out.handled = click([blank('https://example.org/')], { defaultPrevented: true });
  out.nested = click([new Div(), blank('tel:+123'), new Div()]);
  baseTarget = '_blank';
  out.baseTarget = click([new HTMLAnchorElement('http://example.org/')]);
  out.confirmYes = await window.confirm('yes?');
  out.confirmNo = await window.confirm('no?');
  out.rejected = await window.__veltoShell.invoke('boom', {}).then(() => 'resolved', (e) => e);
  out.bytes = (await window.__veltoShell.invoke('raw', new Uint8Array([1, 2, 255])), sent[sent.length - 1]);
  out.media = window.__veltoShell.convertFileSrc('0123456789abcdef', 'media');
  out.permission = Notification.permission;
  let heard = [];
  const un = await window.__veltoShell.listen('rooms', (p) => heard.push(p));
  window.__veltoShell.__emit('rooms', [1]);
  un();
  window.__veltoShell.__emit('rooms', [2]);
  out.heard = heard;
  console.log(JSON.stringify(out));
})();
)JS";

// Runs the harness with `script` put in place and returns all that node printed. The process id in
// the directory name keeps test processes running at the same time from overwriting each other's
// file.
std::string run_node(const std::string& script) {
  auto dir = std::filesystem::temp_directory_path() / ("velto-page-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "harness.js";
  std::string harness = kHarness;
  // 10 is the length of "__SCRIPT__". The marker has to be in the harness: without it find gives
  // npos and replace throws.
  harness.replace(harness.find("__SCRIPT__"), 10, script);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // node opens it.
  std::ofstream(file) << harness;
  // Error output is merged in, so a syntax error or exception in the script appears in the
  // messages of the failing checks.
  std::string cmd = "node " + file.string() + " 2>&1";
  // pclose runs when the pointer goes out of scope and is not called for a null pipe. If popen
  // fails, the loop is skipped and the result is empty.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> buf{};
  while (pipe && fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
  // The loop above has read to the end of the output, so node is done with the file by now.
  std::filesystem::remove_all(dir);
  return out;
}

TEST(PageScript, LinkRuleDialogsBridgeAndEventsInAPage) {
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  // All options are on because the harness uses each of them, for example Notification.permission
  // and the click listener.
  auto out = run_node(shell::core::page_script({.events = true, .dialog = true, .notification = true, .opener = true}));
  // Searches the printed JSON for a piece of text. This relies on JSON.stringify writing keys in
  // the order they were set, which also allows a fragment to span two neighbours such as
  // confirmYes and confirmNo.
  auto expect = [&](const std::string& fragment) { EXPECT_NE(out.find(fragment), std::string::npos) << fragment << "\n" << out; };
  expect(R"("blankHttps":{"prevented":true,"opened":["https://example.org/a"]})");
  // The link asks for a new window, but "matrix:" is not among the external schemes, so the click
  // is left alone.
  expect(R"("blankMatrix":{"prevented":false,"opened":[]})");
  expect(R"("plainHttps":{"prevented":false,"opened":[]})");
  // The same link as in the line above; the control key alone turns it into one for the outside.
  expect(R"("ctrlHttps":{"prevented":true,"opened":["https://example.org/"]})");
  expect(R"("shiftMail":{"prevented":true,"opened":["mailto:a@example.org"]})");
  expect(R"("altBlank":{"prevented":false,"opened":[]})");
  expect(R"("middle":{"prevented":false,"opened":[]})");
  expect(R"("handled":{"prevented":false,"opened":[]})");
  // The anchor is second in the path, between two plain elements, as when the click lands on
  // something inside a link.
  expect(R"("nested":{"prevented":true,"opened":["tel:+123"]})");
  // The link has no target here; '_blank' comes from the base element, which the harness switches
  // on just before this click.
  expect(R"("baseTarget":{"prevented":true,"opened":["http://example.org/"]})");
  expect(R"("confirmYes":true,"confirmNo":false)");
  expect(R"("rejected":"it failed")");
  // The bytes 01 02 FF split into the six-bit groups 0, 16, 11 and 63, which base64 writes as A,
  // Q, L and "/". The message carries "bytes" in place of "args".
  expect(R"("bytes":{"cmd":"raw","bytes":"AQL/"})");
  expect(R"("media":"media://localhost/0123456789abcdef")");
  expect(R"("permission":"granted")");
  // The second emit comes after unsubscribing, so its [2] must not appear.
  expect(R"("heard":[[1]])");
}

}  // namespace
