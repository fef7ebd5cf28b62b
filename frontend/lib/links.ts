// Matrix links: "matrix:" URIs and permalinks of the matrix.to form. Which texts count is one rule
// shared with the backend; both sides test it against src/lib/testdata/matrix_links.json.

export const PERMALINK_PREFIX = "https://matrix.to/#/";

export type MatrixLinkTarget = {
  /** A user id ("@…"), a room alias ("#…") or a room id ("!…"). */
  target: string;
  /** An event to focus in the room, when the link names one. */
  eventId: string | null;
};

/** Only links that begin with a Matrix form count; a web address that merely contains one does not. */
export function isMatrixLink(link: string): boolean {
  return link.startsWith("matrix:") || link.startsWith(PERMALINK_PREFIX);
}

/** The identifier path a link names, or null when it is no Matrix link or cannot be decoded. */
export function parseMatrixLink(link: string): MatrixLinkTarget | null {
  let path: string;
  if (link.startsWith(PERMALINK_PREFIX)) {
    const rest = link.slice(PERMALINK_PREFIX.length);
    const end = rest.indexOf("?");
    try {
      path = decodeURIComponent(end < 0 ? rest : rest.slice(0, end));
    } catch {
      return null;
    }
  } else if (link.startsWith("matrix:")) {
    const rest = link.slice("matrix:".length);
    const end = rest.indexOf("?");
    const segments = (end < 0 ? rest : rest.slice(0, end)).split("/");
    const [kind, id, , event] = segments;
    if (!id) return null;
    const sigil = kind === "u" ? "@" : kind === "r" ? "#" : "!";
    path = sigil + id + (event ? "/$" + event : "");
  } else {
    return null;
  }
  const [target, eventId] = path.split("/");
  if (!target) return null;
  return { target, eventId: eventId || null };
}
