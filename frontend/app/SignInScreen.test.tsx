import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { installFakeShell } from "../test/fakeShell";
import { SignInScreen } from "./SignInScreen";

const PROFILE = { userId: "@me:example.org", deviceId: "DEV", displayName: null, avatar: null };

function deferred<T>() {
  let resolve!: (v: T) => void, reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

function setup(discovered = { homeserver: "https://matrix.example.org:8448/", oauth: false, password: true }) {
  const shell = installFakeShell().on("discover", () => discovered);
  const onSignedIn = vi.fn();
  render(<SignInScreen onSignedIn={onSignedIn} />);
  return { shell, onSignedIn };
}

const serverField = () => screen.getByLabelText("Server") as HTMLInputElement;
const continueButton = () => screen.getByRole("button", { name: "Continue" });
const settle = () => act(async () => {});

describe("SignInScreen", () => {
  it("proposes the public homeserver, or the last discovered server", () => {
    setup();
    expect(serverField().value).toBe("matrix.org");
  });

  it("starts from the stored server", () => {
    localStorage.setItem("velto.server", "example.org");
    setup();
    expect(serverField().value).toBe("example.org");
  });

  it("discovers the trimmed server and remembers it only on success", async () => {
    localStorage.setItem("velto.server", "old.example");
    const { shell } = setup();
    shell.on("discover", () => {
      throw "server unreachable: no such host";
    });
    fireEvent.change(serverField(), { target: { value: "  bad.example " } });
    fireEvent.click(continueButton());
    await settle();
    expect(shell.calls.at(-1)).toEqual({ cmd: "discover", args: { server: "bad.example" } });
    expect(screen.getByRole("alert").textContent).toBe("server unreachable: no such host");
    expect(localStorage.getItem("velto.server")).toBe("old.example");
    expect(screen.getByText("Where is your account?")).toBeTruthy();

    shell.on("discover", () => ({ homeserver: "https://good.example/", oauth: false, password: true }));
    fireEvent.change(serverField(), { target: { value: " good.example  " } });
    fireEvent.click(continueButton());
    await settle();
    expect(localStorage.getItem("velto.server")).toBe("good.example");
    expect(screen.getByText("Sign in to good.example")).toBeTruthy();
  });

  it.each([
    ["both methods: only the browser", true, true, "browser"],
    ["browser only", true, false, "browser"],
    ["password only", false, true, "password"],
    ["neither", false, false, "none"],
  ])("%s", async (_name, oauth, password, shown) => {
    setup({ homeserver: "https://matrix.example.org:8448/", oauth, password });
    fireEvent.click(continueButton());
    await settle();
    expect(screen.getByText("Sign in to matrix.example.org:8448")).toBeTruthy();
    expect(!!screen.queryByRole("button", { name: /Continue with matrix.example.org:8448/ })).toBe(shown === "browser");
    expect(!!screen.queryByLabelText("Password")).toBe(shown === "password");
    expect(!!screen.queryByText("This server doesn't offer a sign-in method Velto supports.")).toBe(shown === "none");
  });

  it("signs in with the password exactly as typed and the trimmed server", async () => {
    const { shell, onSignedIn } = setup();
    shell.on("login_password", () => PROFILE);
    fireEvent.change(serverField(), { target: { value: " matrix.example.org " } });
    fireEvent.click(continueButton());
    await settle();
    const signIn = screen.getByRole("button", { name: "Sign in" });
    expect(signIn).toHaveProperty("disabled", true);
    fireEvent.change(screen.getByLabelText("Username or Matrix ID"), { target: { value: " alice" } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: " secret " } });
    fireEvent.click(signIn);
    await settle();
    expect(shell.commands("login_password")[0].args).toEqual({
      server: "matrix.example.org",
      user: " alice",
      password: " secret ",
    });
    expect(onSignedIn).toHaveBeenCalledWith(PROFILE);
  });

  it("signs in through the browser and shows the wait", async () => {
    const { shell, onSignedIn } = setup({ homeserver: "https://example.org/", oauth: true, password: true });
    const login = deferred<typeof PROFILE>();
    shell.on("login_oauth", () => login.promise);
    fireEvent.click(continueButton());
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Continue with example.org" }));
    await settle();
    expect(shell.commands("login_oauth")[0].args).toEqual({ server: "matrix.org" });
    expect(screen.getByText("Waiting for your browser…")).toBeTruthy();
    await act(async () => login.resolve(PROFILE));
    expect(onSignedIn).toHaveBeenCalledWith(PROFILE);
  });

  it("keeps the error until the next operation starts", async () => {
    const { shell } = setup();
    shell.on("login_password", () => {
      throw "Invalid username or password";
    });
    fireEvent.click(continueButton());
    await settle();
    fireEvent.change(screen.getByLabelText("Username or Matrix ID"), { target: { value: "alice" } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "wrong" } });
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Invalid username or password");

    // Editing a field or going back leaves it in place.
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "wrong2" } });
    fireEvent.click(screen.getByRole("button", { name: /Change server/ }));
    expect(screen.getByRole("alert").textContent).toBe("Invalid username or password");

    // The next operation clears it as it starts.
    const discovery = deferred<unknown>();
    shell.on("discover", () => discovery.promise);
    fireEvent.click(continueButton());
    expect(screen.queryByRole("alert")).toBeNull();
    await act(async () => discovery.resolve({ homeserver: "https://x.org/", oauth: false, password: true }));
  });

  it("disables Continue while the field is blank or an operation runs; Enter always discovers", async () => {
    const { shell } = setup();
    fireEvent.change(serverField(), { target: { value: "   " } });
    expect(continueButton()).toHaveProperty("disabled", true);
    shell.on("discover", () => {
      throw "server unreachable: empty name";
    });
    fireEvent.keyDown(serverField(), { key: "Enter" });
    await settle();
    expect(shell.commands("discover")[0].args).toEqual({ server: "" });
    expect(screen.getByRole("alert").textContent).toBe("server unreachable: empty name");

    const discovery = deferred<unknown>();
    shell.on("discover", () => discovery.promise);
    fireEvent.change(serverField(), { target: { value: "example.org" } });
    fireEvent.click(continueButton());
    expect(screen.getByRole("button", { name: "Working" })).toHaveProperty("disabled", true);
    await act(async () => discovery.reject("server unreachable: timeout"));
    expect(continueButton()).toHaveProperty("disabled", false);
  });
});
