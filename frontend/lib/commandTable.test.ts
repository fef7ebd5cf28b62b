import { describe, expect, it } from "vitest";
// The backend's command table as written in its source (a backend test checks that this reading
// gives exactly the names the backend dispatches).
import commandsSource from "../../src/lib/commands.cpp?raw";
import { COMMANDS } from "./backend";

/**
 * Commands the page already sends that the backend does not have yet. The list only shrinks: a name
 * must leave it as soon as its row is in the backend's table, and it ends empty.
 */
const NOT_YET_BUILT: readonly string[] = [
  "set_display_name",
  "set_avatar",
  "devices",
  "rename_device",
  "delete_devices",
  "account_url",
  "security_state",
  "recover",
  "enable_recovery",
  "reset_recovery_key",
  "verify_self",
  "verify_user",
  "verification_action",
  "user_verified",
  "notification_defaults",
  "set_notification_default",
  "set_push_rule",
  "search",
  "start_call",
  "check_update",
  "install_update",
];

function backendCommandNames(source: string): string[] {
  const start = source.indexOf("constexpr CommandRow table[] = {");
  expect(start).toBeGreaterThanOrEqual(0);
  const body = source.slice(start, source.indexOf("\n};", start));
  return [...body.matchAll(/\{\s*"([a-z_]+)"\s*,/g)].map((m) => m[1]);
}

describe("the page's commands and the backend's command table", () => {
  const table = new Set(backendCommandNames(commandsSource));
  const page = Object.keys(COMMANDS);

  it("every command the page sends is in the table, except those listed as not built yet", () => {
    const missing = page.filter((name) => !table.has(name) && !NOT_YET_BUILT.includes(name));
    expect(missing).toEqual([]);
  });

  it("a name leaves the not-yet-built list once its row exists", () => {
    expect(NOT_YET_BUILT.filter((name) => table.has(name))).toEqual([]);
    expect(NOT_YET_BUILT.filter((name) => !page.includes(name))).toEqual([]);
    expect(new Set(NOT_YET_BUILT).size).toBe(NOT_YET_BUILT.length);
  });

  it("the table holds no command the page does not know (retry_send and widget_send come from elsewhere)", () => {
    const pageOnly = new Set([...page, "retry_send", "widget_send"]);
    expect([...table].filter((name) => !pageOnly.has(name))).toEqual([]);
  });
});
