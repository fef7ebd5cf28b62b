import { describe, expect, it } from "vitest";
import { isMatrixLink, parseMatrixLink } from "./links";
// The backend's test reads the same table: both sides count the same texts as Matrix links.
import shared from "../../src/lib/testdata/matrix_links.json";

describe("parseMatrixLink", () => {
  it.each([
    ["permalink to a user", "https://matrix.to/#/@alice:example.org", "@alice:example.org", null],
    ["permalink to an alias with via", "https://matrix.to/#/%23room:example.org?via=example.org", "#room:example.org", null],
    ["permalink to a room event", "https://matrix.to/#/!abc:example.org/$ev1?via=x.org", "!abc:example.org", "$ev1"],
    ["percent-encoded event", "https://matrix.to/#/!abc%3Aexample.org/%24ev%2B1", "!abc:example.org", "$ev+1"],
    ["matrix: user without @", "matrix:u/alice:example.org", "@alice:example.org", null],
    ["matrix: alias without #", "matrix:r/room:example.org?via=example.org", "#room:example.org", null],
    ["matrix: room with event", "matrix:roomid/abc:example.org/e/ev1", "!abc:example.org", "$ev1"],
    ["matrix: room with empty event", "matrix:roomid/abc:example.org/e/", "!abc:example.org", null],
    ["matrix: room with query", "matrix:roomid/abc:example.org?action=join", "!abc:example.org", null],
  ])("%s", (_name, link, target, eventId) => {
    expect(parseMatrixLink(link)).toEqual({ target, eventId });
  });

  it.each([
    ["bad escapes", "https://matrix.to/#/%E0%A4%A"],
    ["a web page that only mentions a permalink", "https://evil.example/?next=https://matrix.to/#/@a:x"],
    ["a plain web link", "https://example.org/"],
    ["matrix: without identifier", "matrix:u/"],
    ["empty permalink", "https://matrix.to/#/"],
  ])("ignores %s", (_name, link) => {
    expect(parseMatrixLink(link)).toBeNull();
  });

  it.each(shared.cases.map((c) => [c.text, c.link] as const))("the shared rule: %j is a link: %s", (text, link) => {
    expect(isMatrixLink(text)).toBe(link);
  });

  it("counts only links that begin with a Matrix form", () => {
    expect(isMatrixLink("matrix:u/a:x")).toBe(true);
    expect(isMatrixLink("https://matrix.to/#/@a:x")).toBe(true);
    expect(isMatrixLink("https://evil.example/https://matrix.to/#/@a:x")).toBe(false);
    expect(isMatrixLink("MATRIX:u/a:x")).toBe(false);
  });
});
