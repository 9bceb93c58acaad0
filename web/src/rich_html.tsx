// Shows HTML the daemon rendered from Markdown and sanitised (an incident
// entry's `content_html`), so the portal and the public page read the same:
// there is no second Markdown renderer here that could disagree. The page's
// policy admits HTML only through a Trusted Types policy; this one parses
// the text into an inert template and keeps only an allow-list of elements
// and attributes, so a fault in the daemon's sanitiser still cannot put a
// script, a handler or a foreign request on the page.
import { useLayoutEffect, useRef } from "preact/hooks";
import { safeHref } from "./incident_api";

interface HtmlPolicy {
  createHTML: (s: string) => unknown;
}
interface PolicyFactory {
  createPolicy: (name: string, rules: { createHTML: (s: string) => string }) => HtmlPolicy;
}

const factory = (globalThis as { trustedTypes?: PolicyFactory }).trustedTypes;
let policy: HtmlPolicy | null = null;

function trusted(html: string): string {
  if (factory === undefined) return html;
  // The policy is made once: the browser refuses a second one of a name.
  policy ??= factory.createPolicy("vn-entry-html", { createHTML: (s) => s });
  return policy.createHTML(html) as string;
}

const ELEMENTS = new Set([
  "P", "BR", "HR", "H1", "H2", "H3", "H4", "H5", "H6", "STRONG", "B", "EM", "I", "DEL", "S", "CODE", "PRE",
  "BLOCKQUOTE", "UL", "OL", "LI", "A", "TABLE", "THEAD", "TBODY", "TR", "TH", "TD", "SPAN", "SUP", "SUB", "INPUT",
]);
// Elements whose content is dropped with them rather than kept as text.
const DROP_WITH_CONTENT = new Set(["SCRIPT", "STYLE", "IFRAME", "OBJECT", "EMBED", "TEMPLATE", "NOSCRIPT", "SVG", "MATH"]);
const ATTRIBUTES: Record<string, string[]> = {
  A: ["href", "title"],
  OL: ["start"],
  TH: ["align"],
  TD: ["align"],
  INPUT: ["type", "checked", "disabled"],
};

function clean(node: Node): void {
  for (const child of [...node.childNodes]) {
    if (child.nodeType === Node.TEXT_NODE) continue;
    if (child.nodeType !== Node.ELEMENT_NODE) {
      child.remove();
      continue;
    }
    const el = child as Element;
    const tag = el.tagName.toUpperCase();
    if (DROP_WITH_CONTENT.has(tag)) {
      el.remove();
      continue;
    }
    if (!ELEMENTS.has(tag)) {
      clean(el);
      el.replaceWith(...el.childNodes);
      continue;
    }
    const allowed = ATTRIBUTES[tag] ?? [];
    for (const a of [...el.attributes]) {
      if (!allowed.includes(a.name.toLowerCase())) el.removeAttribute(a.name);
    }
    if (tag === "A") {
      const href = el.getAttribute("href");
      if (href !== null && !safeHref(href)) el.removeAttribute("href");
      el.setAttribute("rel", "noopener noreferrer nofollow");
    }
    if (tag === "INPUT") {
      if (el.getAttribute("type") !== "checkbox") {
        el.remove();
        continue;
      }
      el.setAttribute("disabled", "");
    }
    clean(el);
  }
}

export function sanitisedFragment(html: string): DocumentFragment {
  const tpl = document.createElement("template");
  tpl.innerHTML = trusted(html);
  clean(tpl.content);
  return tpl.content;
}

export function RichHtml(p: { html: string; class?: string }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    ref.current?.replaceChildren(sanitisedFragment(p.html));
  }, [p.html]);
  return <div class={p.class !== undefined ? `rich ${p.class}` : "rich"} ref={ref} />;
}
