import { describe, expect, it } from "vitest";
import { sanitizeHtml } from "./sanitize";

function dom(html: string): HTMLElement {
  const div = document.createElement("div");
  div.innerHTML = sanitizeHtml(html);
  return div;
}

describe("sanitizeHtml", () => {
  it.each([
    ["a script element", "<p>hi</p><script>alert(1)</script>", "script"],
    ["an img with onerror", '<img src=x onerror="alert(1)">', "img"],
    ["an iframe", '<iframe src="https://evil.example"></iframe>', "iframe"],
    ["a form", '<form action="https://evil.example"><input name=a></form>', "form"],
    ["a style element", "<style>body{display:none}</style>", "style"],
  ])("removes %s", (_what, html, tag) => {
    expect(dom(html).querySelector(tag)).toBeNull();
  });

  it("drops event handlers and style attributes but keeps the text", () => {
    const d = dom('<b onclick="alert(1)" style="position:fixed" onmouseover="x()">bold</b>');
    const b = d.querySelector("b")!;
    expect(b.textContent).toBe("bold");
    expect(b.getAttributeNames().sort()).toEqual([]);
  });

  it("keeps the content of a removed tag in place", () => {
    expect(dom("<p>a <marquee>moving</marquee> b</p>").textContent).toBe("a moving b");
  });

  it.each([
    ["javascript:alert(1)", null],
    ["JaVaScRiPt:alert(1)", null],
    ["data:text/html;base64,PHNjcmlwdD4=", null],
    ["vbscript:msgbox", null],
    ["/relative/path", null],
    ["https://example.org/x", "https://example.org/x"],
    ["HTTP://example.org", "HTTP://example.org"],
    ["mailto:a@example.org", "mailto:a@example.org"],
    ["MATRIX:r/room:example.org", "MATRIX:r/room:example.org"],
  ])("a link to %s keeps href %s, its text, and opens outside", (href, kept) => {
    const a = dom(`<a href="${href}">text</a>`).querySelector("a")!;
    expect(a.getAttribute("href")).toBe(kept);
    expect(a.textContent).toBe("text");
    expect(a.getAttribute("target")).toBe("_blank");
    expect(a.getAttribute("rel")).toBe("noopener noreferrer");
  });

  it.each([
    ['<span data-mx-color="#abc">t</span>', "rgb(170, 187, 204)", ""],
    ['<span data-mx-color="#A0B1C2">t</span>', "rgb(160, 177, 194)", ""],
    ['<span data-mx-color="red">t</span>', "", ""],
    ['<span data-mx-color="#abcdefg">t</span>', "", ""],
    ['<span data-mx-color="rgb(0,0,0)">t</span>', "", ""],
    ['<font color="#00ff00">t</font>', "rgb(0, 255, 0)", ""],
    ['<font color="#00ff00" data-mx-color="red">t</font>', "", ""],
    ['<span data-mx-bg-color="#123456">t</span>', "", "rgb(18, 52, 86)"],
    ['<span data-mx-bg-color="url(x)">t</span>', "", ""],
  ])("colours %s", (html, color, background) => {
    const el = dom(html).firstElementChild as HTMLElement;
    expect(el.style.color).toBe(color);
    expect(el.style.backgroundColor).toBe(background);
  });

  it("removes every <mx-reply> block, across lines and in any case", () => {
    const d = dom("<mx-reply><blockquote>quoted\n<a href='https://x'>In reply to</a></blockquote></mx-reply>answer<MX-REPLY>two</MX-Reply>!");
    expect(d.textContent).toBe("answer!");
  });

  it("keeps spoilers, but no other data attribute", () => {
    const span = dom('<span data-mx-spoiler="reason" data-foo="x" data-mx-color="#fff">secret</span>').querySelector("span")!;
    expect(span.hasAttribute("data-mx-spoiler")).toBe(true);
    expect(span.hasAttribute("data-foo")).toBe(false);
  });

  it("keeps only language classes, so a message cannot borrow the page's layout classes", () => {
    const d = dom('<div class="fixed inset-0 z-50">cover</div><pre><code class="language-ts bubble-own">x</code></pre>');
    expect(d.querySelector("div")!.hasAttribute("class")).toBe(false);
    expect(d.querySelector("code")!.getAttribute("class")).toBe("language-ts");
  });

  it("keeps the allowed structure", () => {
    const html = '<ol start="3"><li><strong>a</strong></li></ol><table><tr><td>c</td></tr></table><details><summary>s</summary>d</details>';
    const d = dom(html);
    expect(d.querySelector("ol")!.getAttribute("start")).toBe("3");
    expect(d.querySelector("td")!.textContent).toBe("c");
    expect(d.querySelector("summary")).not.toBeNull();
  });
});
