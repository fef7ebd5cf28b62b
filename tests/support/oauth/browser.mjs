#!/usr/bin/env node
// The test "browser": registered as the desktop's default handler for http(s) URLs in a test's
// private XDG folders, it follows the authorization URL through the authorization server's
// redirect to the client's loopback listener, as a user's browser would. What the last page said
// is appended as one JSON line to $VELTO_TEST_BROWSER_LOG when that is set.
import { appendFileSync } from "node:fs";

const url = process.argv[2];
let record;
try {
  const response = await fetch(url, { redirect: "follow", signal: AbortSignal.timeout(120_000) });
  record = { url, finalUrl: response.url, status: response.status, body: await response.text() };
} catch (e) {
  record = { url, error: String(e) };
}
if (process.env.VELTO_TEST_BROWSER_LOG) appendFileSync(process.env.VELTO_TEST_BROWSER_LOG, `${JSON.stringify(record)}\n`);
