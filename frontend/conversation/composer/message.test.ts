import { describe, expect, it } from "vitest";
import type { MemberEntry } from "../../lib/types";
import { attachmentFromPath, attachmentKind } from "./attachments";
import { buildOutgoing, mentionQueryAt, mentionsRoom, suggestionsFor } from "./message";

function member(n: number, over: Partial<MemberEntry> = {}): MemberEntry {
  return { userId: `@u${n}:hs`, name: `User ${n}`, avatar: null, power: 0, role: "member", membership: "join", ignored: false, ...over };
}

describe("mention query", () => {
  it.each([
    ["@", ""],
    ["hello @An", "an"],
    ["line\n@ro", "ro"],
    ["mail me@home", null],
    ["@a@b", null],
    ["@ann ", null],
    ["plain", null],
    ["@" + "x".repeat(40), "x".repeat(40)],
    ["@" + "x".repeat(41), null],
  ])("%j gives %j", (text, query) => {
    expect(mentionQueryAt(text)).toBe(query);
  });
});

describe("suggestions", () => {
  const members = [
    member(1, { name: "Ann Lee" }),
    member(2, { name: "Bob", membership: "leave" }),
    member(3, { name: "Rosa", membership: "invite" }),
    ...Array.from({ length: 9 }, (_, i) => member(10 + i, { name: `Roger ${i}` })),
  ];
  const shown = (q: string | null) =>
    suggestionsFor(q, members).map((s) => (s.kind === "room" ? "@room" : s.member.name));

  it("offers the first eight joined members and the whole room for a bare @", () => {
    expect(shown("")).toEqual(["Ann Lee", ...Array.from({ length: 7 }, (_, i) => `Roger ${i}`), "@room"]);
  });
  it.each([
    ["ro", ["Roger 0", "Roger 1", "Roger 2", "Roger 3", "Roger 4", "Roger 5", "Roger 6", "Roger 7", "@room"]],
    ["rx", []],
    ["u1", ["Ann Lee", "Roger 0", "Roger 1", "Roger 2", "Roger 3", "Roger 4", "Roger 5", "Roger 6"]],
    ["bob", []],
    ["rosa", []],
    ["room", ["@room"]],
  ])("for %j offers %j (left and invited members never)", (q, names) => {
    expect(shown(q)).toEqual(names);
  });
  it("offers nothing without a query", () => {
    expect(shown(null)).toEqual([]);
  });
});

describe("@room", () => {
  it.each([
    ["@room, look", true],
    ["hey @room", true],
    ["@room", true],
    ["tea\n@room!", true],
    ["@roomy", false],
    ["x@room", false],
    ["@room_1", false],
    ["@rooms are", false],
  ])("%j mentions the room: %s", (text, expected) => {
    expect(mentionsRoom(text)).toBe(expected);
  });
});

describe("building the message", () => {
  it("links picked mentions that remain, in pick order, and leaves typed ones plain", () => {
    const picked = new Map([
      ["@Ann Lee", "@ann:hs"],
      ["@Bob", "@bob:hs"],
    ]);
    expect(buildOutgoing("@Bob and @Ann Lee, ask @Ann Lee and @Carol", picked)).toEqual({
      body:
        "[Bob](https://matrix.to/#/@bob:hs) and [Ann Lee](https://matrix.to/#/@ann:hs), ask " +
        "[Ann Lee](https://matrix.to/#/@ann:hs) and @Carol",
      mentions: ["@ann:hs", "@bob:hs"],
      mentionRoom: false,
    });
    expect(buildOutgoing("the mention was deleted", picked)).toEqual({
      body: "the mention was deleted",
      mentions: [],
      mentionRoom: false,
    });
  });

  it("tests @room on the text before links are made", () => {
    expect(buildOutgoing("@room @Ann", new Map([["@Ann", "@ann:hs"]])).mentionRoom).toBe(true);
  });

  it("keeps a hostile display name as link text", () => {
    const out = buildOutgoing("@x](https://evil.example) <b>", new Map([["@x](https://evil.example) <b>", "@x:hs"]]));
    expect(out.body).toBe("[x\\](https://evil.example) \\<b\\>](https://matrix.to/#/@x:hs)");
  });
});

describe("attachments", () => {
  it.each([
    ["shot.PNG", undefined, "image"],
    ["clip.m4v", null, "video"],
    ["voice.opus", null, "audio"],
    ["notes.pdf", null, "file"],
    ["README", null, "file"],
    ["blob", "image/heic", "image"],
    ["a.png", "video/mp4", "image"],
    ["a.bin", "audio/x-whatever", "audio"],
    ["a.txt", "text/plain", "file"],
  ] as const)("%s (%s) is %s", (name, mime, kind) => {
    expect(attachmentKind(name, mime)).toBe(kind);
  });

  it("takes a path's last component as the name", () => {
    expect(attachmentFromPath("/home/me/Pictures/cat\\dog.jpg")).toEqual({
      spec: { path: "/home/me/Pictures/cat\\dog.jpg", name: "cat\\dog.jpg" },
      name: "cat\\dog.jpg",
      kind: "image",
      preview: null,
    });
  });
});
