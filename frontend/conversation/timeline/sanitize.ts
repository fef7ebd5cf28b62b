// Message HTML from other people passes only through here before it reaches the page.

import DOMPurify from "dompurify";

const ALLOWED_TAGS = [
  "font", "del", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "p", "a", "ul", "ol", "sup", "sub", "li",
  "b", "i", "u", "strong", "em", "s", "code", "hr", "br", "div", "table", "thead", "tbody", "tr", "th", "td",
  "caption", "pre", "span", "details", "summary",
];

const ALLOWED_ATTR = ["href", "data-mx-color", "data-mx-bg-color", "color", "data-mx-spoiler", "start", "class"];

const SAFE_LINK = /^(https?|mailto|matrix):/i;
const HEX_COLOUR = /^#[0-9a-f]{3,6}$/i;
// Senders may name a code block's language; any other class could borrow the page's own layout
// classes (cover the window, imitate our controls), so only these survive.
const SAFE_CLASS = /^language-[A-Za-z0-9_+#.-]+$/;
const MX_REPLY = /<mx-reply>[\s\S]*?<\/mx-reply>/gi;

// An instance of its own, so the hook below applies to message HTML and nothing else.
const purifier = DOMPurify(window);

purifier.addHook("afterSanitizeAttributes", (node) => {
  if (!(node instanceof Element)) return;
  if (node.tagName === "A") {
    node.setAttribute("target", "_blank");
    node.setAttribute("rel", "noopener noreferrer");
    const href = node.getAttribute("href");
    if (href !== null && !SAFE_LINK.test(href)) node.removeAttribute("href");
  }
  const el = node as HTMLElement;
  const colour = node.getAttribute("data-mx-color") ?? node.getAttribute("color");
  if (colour !== null && HEX_COLOUR.test(colour)) el.style.color = colour;
  const background = node.getAttribute("data-mx-bg-color");
  if (background !== null && HEX_COLOUR.test(background)) el.style.backgroundColor = background;
  const cls = node.getAttribute("class");
  if (cls !== null) {
    const kept = cls.split(/\s+/).filter((c) => SAFE_CLASS.test(c));
    if (kept.length) node.setAttribute("class", kept.join(" "));
    else node.removeAttribute("class");
  }
});

/** Sanitised HTML of a message body or caption. */
export function sanitizeHtml(html: string): string {
  return purifier.sanitize(html.replace(MX_REPLY, ""), {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOW_DATA_ATTR: false,
  }) as string;
}
