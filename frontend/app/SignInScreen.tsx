import { useEffect, useMemo, useState, type ReactNode } from "react";
import { motion } from "motion/react";
import { ArrowLeftIcon, GlobeIcon, KeyRoundIcon, Loader2Icon } from "lucide-react";
import { BackendApi, errorText } from "../lib/backend";
import type { AccountProfile, DiscoveredServer } from "../lib/types";
import { cn } from "../lib/utils";
import { Button } from "../ui/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../ui/card";
import { Input, Label } from "../ui/input";
import { BackgroundBeams } from "./BackgroundBeams";

export const DEFAULT_SERVER = "matrix.org";
export const SERVER_KEY = "velto.server";

type Busy = "discover" | "oauth" | "password" | null;

function storedServer(): string {
  try {
    return localStorage.getItem(SERVER_KEY) ?? DEFAULT_SERVER;
  } catch {
    return DEFAULT_SERVER;
  }
}

/** Host name and, when not the scheme's default, the port of the homeserver's address. */
export function hostLabel(homeserver: string): string {
  try {
    return new URL(homeserver).host;
  } catch {
    return homeserver;
  }
}

const TAGLINE = "A fast, private Matrix client";

export function SignInScreen({ onSignedIn }: { onSignedIn: (profile: AccountProfile) => void }) {
  const [server, setServer] = useState(storedServer);
  const [discovered, setDiscovered] = useState<DiscoveredServer | null>(null);
  const [user, setUser] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState<string | null>(null);
  const host = useMemo(() => (discovered ? hostLabel(discovered.homeserver) : ""), [discovered]);

  async function run<T>(op: Exclude<Busy, null>, call: () => Promise<T>, done: (result: T) => void) {
    setBusy(op);
    setError(null);
    try {
      done(await call());
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  }

  const discover = () => {
    const name = server.trim();
    return run("discover", () => BackendApi.discover(name), (result) => {
      try {
        localStorage.setItem(SERVER_KEY, name);
      } catch {
        // Remembering the server is a convenience only.
      }
      setDiscovered(result);
    });
  };
  const signInWithBrowser = () => run("oauth", () => BackendApi.loginOAuth(server.trim()), onSignedIn);
  const signInWithPassword = () =>
    run("password", () => BackendApi.loginPassword(server.trim(), user, password), onSignedIn);

  return (
    <div className="dark relative flex h-full items-center justify-center overflow-hidden bg-neutral-950 text-neutral-100">
      <BackgroundBeams className="absolute inset-0 opacity-60" />
      <div className="relative z-10 flex w-full max-w-md flex-col items-center gap-6 px-4">
        <div className="flex flex-col items-center gap-3">
          <img
            src="/velto.png"
            alt=""
            width={96}
            height={96}
            draggable={false}
            style={{ filter: "drop-shadow(0 0 30px rgba(217,58,53,0.45))" }}
          />
          <h1 className="bg-gradient-to-b from-white to-neutral-400 bg-clip-text text-5xl font-bold tracking-tight text-transparent">
            Velto
          </h1>
          <p className="text-neutral-400">
            {TAGLINE.split(" ").map((word, i) => (
              <motion.span
                key={i}
                className="inline-block"
                initial={{ opacity: 0, filter: "blur(10px)" }}
                animate={{ opacity: 1, filter: "blur(0px)" }}
                transition={{ duration: 0.5, delay: i * 0.2 }}
              >
                {word}
                {i < TAGLINE.split(" ").length - 1 ? "\u00a0" : ""}
              </motion.span>
            ))}
          </p>
        </div>

        <Card className="w-full border-neutral-800 bg-neutral-900/70 backdrop-blur-md">
          {discovered === null ? (
            <>
              <CardHeader>
                <CardTitle>Where is your account?</CardTitle>
                <CardDescription>Enter a server name such as {DEFAULT_SERVER}, or a full URL.</CardDescription>
              </CardHeader>
              <CardContent className="flex flex-col gap-3">
                <div className="relative">
                  <GlobeIcon className="pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2 text-muted-foreground" />
                  <Input
                    autoFocus
                    aria-label="Server"
                    className="pl-8"
                    placeholder={DEFAULT_SERVER}
                    value={server}
                    onChange={(e) => setServer(e.target.value)}
                    onKeyDown={(e) => {
                      if (e.key === "Enter") {
                        e.preventDefault();
                        void discover();
                      }
                    }}
                  />
                </div>
                <Button className="w-full" disabled={server.trim() === "" || busy !== null} onClick={() => void discover()}>
                  {busy === "discover" ? <Loader2Icon className="animate-spin" aria-label="Working" /> : "Continue"}
                </Button>
              </CardContent>
            </>
          ) : (
            <>
              <CardHeader>
                <button
                  type="button"
                  className="flex w-fit items-center gap-1 text-xs text-muted-foreground hover:text-foreground"
                  onClick={() => setDiscovered(null)}
                >
                  <ArrowLeftIcon className="size-3" /> Change server
                </button>
                <CardTitle>Sign in to {host}</CardTitle>
              </CardHeader>
              <CardContent className="flex flex-col gap-3">
                {discovered.oauth ? (
                  <>
                    <BrowserSignInButton busy={busy === "oauth"} onClick={() => void signInWithBrowser()}>
                      {busy === "oauth" ? (
                        <Loader2Icon className="size-4 animate-spin" />
                      ) : (
                        <KeyRoundIcon className="size-4" />
                      )}
                      {busy === "oauth" ? "Waiting for your browser…" : `Continue with ${host}`}
                    </BrowserSignInButton>
                    <p className="text-center text-xs text-muted-foreground">
                      You'll sign in securely in your browser and come straight back.
                    </p>
                  </>
                ) : discovered.password ? (
                  <PasswordForm
                    user={user}
                    password={password}
                    setUser={setUser}
                    setPassword={setPassword}
                    busy={busy}
                    onSubmit={() => void signInWithPassword()}
                  />
                ) : (
                  <p className="text-sm text-red-500">This server doesn't offer a sign-in method Velto supports.</p>
                )}
              </CardContent>
            </>
          )}
        </Card>

        {error !== null && (
          <p
            role="alert"
            className="selectable w-full rounded-md border border-red-800 bg-red-950/80 px-3 py-2 text-sm break-words text-red-300"
          >
            {error}
          </p>
        )}
      </div>
    </div>
  );
}

function PasswordForm(props: {
  user: string;
  password: string;
  setUser: (v: string) => void;
  setPassword: (v: string) => void;
  busy: Busy;
  onSubmit: () => void;
}) {
  const { user, password, setUser, setPassword, busy, onSubmit } = props;
  return (
    <form
      className="flex flex-col gap-3"
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit();
      }}
    >
      <div className="flex flex-col gap-1.5">
        <Label htmlFor="signin-user">Username or Matrix ID</Label>
        <Input id="signin-user" autoFocus autoComplete="username" value={user} onChange={(e) => setUser(e.target.value)} />
      </div>
      <div className="flex flex-col gap-1.5">
        <Label htmlFor="signin-password">Password</Label>
        <Input
          id="signin-password"
          type="password"
          autoComplete="current-password"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
      </div>
      <Button type="submit" className="w-full" disabled={user === "" || password === "" || busy !== null}>
        {busy === "password" ? <Loader2Icon className="animate-spin" aria-label="Working" /> : "Sign in"}
      </Button>
    </form>
  );
}

type Side = "top" | "right" | "bottom" | "left";
const NEXT: Record<Side, Side> = { top: "right", right: "bottom", bottom: "left", left: "top" };
const MOVING: Record<Side, string> = {
  top: "radial-gradient(20.7% 50% at 50% 0%, hsl(0, 0%, 100%) 0%, rgba(255, 255, 255, 0) 100%)",
  right: "radial-gradient(16.2% 41.2% at 100% 50%, hsl(0, 0%, 100%) 0%, rgba(255, 255, 255, 0) 100%)",
  bottom: "radial-gradient(20.7% 50% at 50% 100%, hsl(0, 0%, 100%) 0%, rgba(255, 255, 255, 0) 100%)",
  left: "radial-gradient(16.6% 43.1% at 0% 50%, hsl(0, 0%, 100%) 0%, rgba(255, 255, 255, 0) 100%)",
};
const HIGHLIGHT = "radial-gradient(75% 181.16% at 50% 50%, #3275F8 0%, rgba(255, 255, 255, 0) 100%)";

/** The browser sign-in button, with a highlight running round its border. */
function BrowserSignInButton({ busy, onClick, children }: { busy: boolean; onClick: () => void; children: ReactNode }) {
  const [hovered, setHovered] = useState(false);
  const [side, setSide] = useState<Side>("top");
  useEffect(() => {
    if (hovered) return;
    const timer = setInterval(() => setSide((s) => NEXT[s]), 1000);
    return () => clearInterval(timer);
  }, [hovered]);
  return (
    <button
      type="button"
      onMouseEnter={() => setHovered(true)}
      onMouseLeave={() => setHovered(false)}
      onClick={onClick}
      aria-busy={busy}
      className="relative flex w-full items-center justify-center overflow-visible rounded-full border border-white/10 bg-black/20 p-px"
    >
      <span
        className={cn(
          "relative z-10 flex w-full items-center justify-center gap-2 rounded-full bg-neutral-950 px-4 py-2 text-sm font-medium text-white",
        )}
      >
        {children}
      </span>
      <motion.span
        aria-hidden="true"
        className="absolute inset-0 z-0 flex-none overflow-hidden rounded-full"
        style={{ filter: "blur(2px)" }}
        initial={{ background: MOVING.top }}
        animate={{ background: hovered ? [MOVING[side], HIGHLIGHT] : MOVING[side] }}
        transition={{ ease: "linear", duration: 1 }}
      />
    </button>
  );
}
