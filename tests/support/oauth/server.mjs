#!/usr/bin/env node
// A small OAuth 2.0 authorization server for the browser sign-in tests, to which the test
// homeserver delegates its authentication. It speaks what the homeserver and the client need:
//
//   GET  /.well-known/openid-configuration   the server metadata (the homeserver serves it on)
//   POST /oauth2/registration                dynamic client registration (native, public clients)
//   GET  /oauth2/authorize                   approves at once (or refuses, see /_test/config) and
//                                            redirects to the client's loopback address
//   POST /oauth2/token                       authorization code with PKCE S256; refresh with
//                                            rotation (a refresh token works once)
//   POST /oauth2/introspect                  for the homeserver, with the shared secret
//   POST /oauth2/revoke                      ends the grant and deletes the device at the homeserver
//
// Users and devices are made at the homeserver through its /_synapse/mas/ endpoints with the
// shared secret. Tests steer and inspect it through /_test/config and /_test/state.
//
//   node server.mjs --secret-file <file> [--port-file <file>] [--homeserver <url>]
import { createHash, randomBytes } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import http from "node:http";

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, arg, i, all) => {
    if (arg.startsWith("--")) pairs.push([arg.slice(2), all[i + 1]]);
    return pairs;
  }, []),
);
if (!args["secret-file"]) {
  console.error("usage: server.mjs --secret-file <file> [--port-file <file>] [--homeserver <url>]");
  process.exit(2);
}
const secret = readFileSync(args["secret-file"], "utf8").trim();

const API_SCOPE = "urn:matrix:org.matrix.msc2967.client:api:*";
const DEVICE_SCOPE_PREFIX = "urn:matrix:org.matrix.msc2967.client:device:";

const config = {
  homeserver: args.homeserver ?? null, // set by the harness once the homeserver answers
  accessTokenLifetime: 3600, // seconds
  // What the authorization endpoint does with the next requests: "approve", "deny" (the user
  // refuses: error=access_denied) or "wrong_state" (the redirect carries another state).
  mode: "approve",
  localpart: null, // the next user's localpart; a fresh one when null
};

const clients = new Map(); // client_id -> registration document
const codes = new Map(); // code -> { clientId, redirectUri, challenge, grant }
const accessTokens = new Map(); // token -> { grant, expiresAt }
const refreshTokens = new Map(); // token -> { grant, spent }
const grants = []; // { id, clientId, localpart, deviceId, scope, revoked }
const revocations = []; // { token_type_hint, client_id, grant }
let refreshes = 0;
let exchanges = 0; // codes redeemed
let users = 0;

const token = () => randomBytes(24).toString("base64url");
const now = () => Date.now();

function send(res, status, body, headers = {}) {
  const text = typeof body === "string" ? body : JSON.stringify(body);
  res.writeHead(status, { "Content-Type": "application/json", "Cache-Control": "no-store", ...headers });
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

function oauthError(res, status, error, description) {
  send(res, status, description ? { error, error_description: description } : { error });
}

async function homeserverCall(path, body) {
  if (!config.homeserver) throw new Error("the homeserver address is not configured");
  const response = await fetch(new URL(path, config.homeserver), {
    method: "POST",
    headers: { Authorization: `Bearer ${secret}`, "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  if (!response.ok && response.status !== 204) {
    throw new Error(`${path}: HTTP ${response.status} ${await response.text()}`);
  }
}

function metadata(base) {
  return {
    issuer: `${base}/`,
    authorization_endpoint: `${base}/oauth2/authorize`,
    token_endpoint: `${base}/oauth2/token`,
    registration_endpoint: `${base}/oauth2/registration`,
    revocation_endpoint: `${base}/oauth2/revoke`,
    introspection_endpoint: `${base}/oauth2/introspect`,
    account_management_uri: `${base}/account`,
    response_types_supported: ["code"],
    response_modes_supported: ["query", "fragment"],
    grant_types_supported: ["authorization_code", "refresh_token"],
    code_challenge_methods_supported: ["S256"],
    token_endpoint_auth_methods_supported: ["none"],
  };
}

function issueTokens(grant) {
  const access = token();
  const refresh = token();
  accessTokens.set(access, { grant, expiresAt: now() + config.accessTokenLifetime * 1000 });
  refreshTokens.set(refresh, { grant, spent: false });
  return {
    access_token: access,
    token_type: "Bearer",
    expires_in: config.accessTokenLifetime,
    refresh_token: refresh,
    scope: grant.scope,
  };
}

function isLoopbackRedirect(uri) {
  try {
    const u = new URL(uri);
    return u.protocol === "http:" && ["127.0.0.1", "[::1]", "localhost"].includes(u.hostname);
  } catch {
    return false;
  }
}

async function register(req, res) {
  let doc;
  try {
    doc = JSON.parse(await readBody(req));
  } catch {
    return oauthError(res, 400, "invalid_client_metadata", "not JSON");
  }
  const uris = doc.redirect_uris;
  if (!Array.isArray(uris) || uris.length === 0 || !uris.every(isLoopbackRedirect)) {
    return oauthError(res, 400, "invalid_redirect_uri", "a native client redirects to a loopback address");
  }
  if (doc.application_type !== "native" || doc.token_endpoint_auth_method !== "none") {
    return oauthError(res, 400, "invalid_client_metadata", "only native public clients are accepted");
  }
  const clientId = `client-${clients.size + 1}-${token().slice(0, 8)}`;
  clients.set(clientId, doc);
  send(res, 201, { ...doc, client_id: clientId });
}

async function authorize(req, res, url) {
  const q = url.searchParams;
  const client = clients.get(q.get("client_id") ?? "");
  const redirectUri = q.get("redirect_uri") ?? "";
  // Nothing is redirected to an address the client did not register.
  if (!client || !client.redirect_uris.includes(redirectUri)) return send(res, 400, { error: "invalid_request" });
  const back = new URL(redirectUri);
  const state = q.get("state") ?? "";
  const redirectWith = (params) => {
    for (const [k, v] of Object.entries(params)) back.searchParams.set(k, v);
    res.writeHead(302, { Location: back.toString() });
    res.end();
  };
  if (config.mode === "deny") {
    return redirectWith({ error: "access_denied", error_description: "The user refused", state });
  }
  const scope = (q.get("scope") ?? "").split(" ").filter(Boolean);
  const devices = scope.filter((s) => s.startsWith(DEVICE_SCOPE_PREFIX)).map((s) => s.slice(DEVICE_SCOPE_PREFIX.length));
  if (
    q.get("response_type") !== "code" ||
    q.get("code_challenge_method") !== "S256" ||
    !q.get("code_challenge") ||
    !scope.includes(API_SCOPE) ||
    devices.length !== 1
  ) {
    return redirectWith({ error: "invalid_request", state });
  }
  const localpart = config.localpart ?? `oauth-user-${process.pid}-${++users}`;
  try {
    await homeserverCall("/_synapse/mas/provision_user", { localpart });
    await homeserverCall("/_synapse/mas/upsert_device", { localpart, device_id: devices[0] });
  } catch (e) {
    return redirectWith({ error: "server_error", error_description: String(e.message), state });
  }
  const grant = {
    id: grants.length + 1,
    clientId: q.get("client_id"),
    localpart,
    deviceId: devices[0],
    scope: scope.join(" "),
    revoked: false,
  };
  grants.push(grant);
  const code = token();
  codes.set(code, { clientId: grant.clientId, redirectUri, challenge: q.get("code_challenge"), grant });
  redirectWith({ code, state: config.mode === "wrong_state" ? `${state}-not-this-one` : state });
}

async function tokenEndpoint(req, res) {
  const form = new URLSearchParams(await readBody(req));
  const clientId = form.get("client_id") ?? "";
  if (!clients.has(clientId)) return oauthError(res, 401, "invalid_client");
  if (form.get("grant_type") === "authorization_code") {
    const entry = codes.get(form.get("code") ?? "");
    codes.delete(form.get("code") ?? "");
    if (!entry || entry.clientId !== clientId || entry.redirectUri !== form.get("redirect_uri")) {
      return oauthError(res, 400, "invalid_grant", "unknown or spent code");
    }
    const verifier = form.get("code_verifier") ?? "";
    if (createHash("sha256").update(verifier).digest("base64url") !== entry.challenge) {
      return oauthError(res, 400, "invalid_grant", "the PKCE verifier does not match");
    }
    exchanges += 1;
    return send(res, 200, issueTokens(entry.grant));
  }
  if (form.get("grant_type") === "refresh_token") {
    const entry = refreshTokens.get(form.get("refresh_token") ?? "");
    if (!entry || entry.spent || entry.grant.revoked || entry.grant.clientId !== clientId) {
      return oauthError(res, 400, "invalid_grant", "unknown, spent or revoked refresh token");
    }
    entry.spent = true;
    refreshes += 1;
    return send(res, 200, issueTokens(entry.grant));
  }
  return oauthError(res, 400, "unsupported_grant_type");
}

async function introspect(req, res) {
  if (req.headers.authorization !== `Bearer ${secret}`) return send(res, 401, { error: "invalid_client" });
  const form = new URLSearchParams(await readBody(req));
  const entry = accessTokens.get(form.get("token") ?? "");
  if (!entry || entry.grant.revoked || entry.expiresAt <= now()) return send(res, 200, { active: false });
  send(res, 200, {
    active: true,
    scope: entry.grant.scope,
    client_id: entry.grant.clientId,
    username: entry.grant.localpart,
    sub: entry.grant.localpart,
    token_type: "access_token",
    expires_in: Math.max(0, Math.floor((entry.expiresAt - now()) / 1000)),
  });
}

async function revoke(req, res) {
  const form = new URLSearchParams(await readBody(req));
  const clientId = form.get("client_id") ?? "";
  if (!clients.has(clientId)) return oauthError(res, 401, "invalid_client");
  const value = form.get("token") ?? "";
  const entry = accessTokens.get(value) ?? refreshTokens.get(value);
  // An unknown token is answered like a revoked one (RFC 7009).
  if (entry && entry.grant.clientId === clientId && !entry.grant.revoked) {
    entry.grant.revoked = true;
    revocations.push({ token_type_hint: form.get("token_type_hint"), client_id: clientId, grant: entry.grant.id });
    try {
      await homeserverCall("/_synapse/mas/delete_device", {
        localpart: entry.grant.localpart,
        device_id: entry.grant.deviceId,
      });
    } catch (e) {
      console.error(`deleting the device failed: ${e.message}`);
    }
  }
  send(res, 200, {});
}

async function control(req, res, url) {
  if (url.pathname === "/_test/state") {
    return send(res, 200, {
      clients: Object.fromEntries(clients),
      grants,
      revocations,
      refreshes,
      exchanges,
      config,
    });
  }
  if (url.pathname === "/_test/config" && req.method === "POST") {
    const changes = JSON.parse((await readBody(req)) || "{}");
    for (const key of Object.keys(changes)) {
      if (!(key in config)) return send(res, 400, { error: `unknown setting ${key}` });
    }
    Object.assign(config, changes);
    return send(res, 200, config);
  }
  send(res, 404, { error: "not found" });
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, `http://${req.headers.host}`);
  const base = `http://${req.headers.host}`;
  try {
    if (req.method === "GET" && url.pathname === "/.well-known/openid-configuration") return send(res, 200, metadata(base));
    if (req.method === "POST" && url.pathname === "/oauth2/registration") return await register(req, res);
    if (req.method === "GET" && url.pathname === "/oauth2/authorize") return await authorize(req, res, url);
    if (req.method === "POST" && url.pathname === "/oauth2/token") return await tokenEndpoint(req, res);
    if (req.method === "POST" && url.pathname === "/oauth2/introspect") return await introspect(req, res);
    if (req.method === "POST" && url.pathname === "/oauth2/revoke") return await revoke(req, res);
    if (url.pathname.startsWith("/_test/")) return await control(req, res, url);
    send(res, 404, { error: "not found" });
  } catch (e) {
    console.error(e);
    if (!res.headersSent) send(res, 500, { error: "server_error" });
  }
});

server.listen(0, "127.0.0.1", () => {
  const { port } = server.address();
  if (args["port-file"]) writeFileSync(args["port-file"], `${port}\n`);
  console.log(`oauth test server on http://127.0.0.1:${port}`);
});
for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => process.exit(0));
