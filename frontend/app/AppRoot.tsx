import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { CircleArrowUpIcon, ShieldAlertIcon } from "lucide-react";
import {
  BackendApi,
  errorText,
  onDeviceKeysMismatch,
  onDeviceVerified,
  onOpenLink,
  onRooms,
  onSpaces,
  setNotificationsEnabled,
  subscription,
} from "../lib/backend";
import { DraftStore } from "../lib/drafts";
import { isMatrixLink, parseMatrixLink } from "../lib/links";
import { getSettings, useSettings } from "../lib/settings";
import { confirmDialog, openUrl } from "../lib/shell";
import { applyTheme, watchSystemTheme } from "../lib/theme";
import type { AccountProfile, DeviceState, RoomDirectoryEntry, RoomSummary } from "../lib/types";
import { Button } from "../ui/button";
import { Toaster } from "../ui/toaster";
import { TooltipProvider } from "../ui/tooltip";
import { AppDialogs, type SettingsTab } from "./AppDialogs";
import { Banner } from "./Banner";
import { SignInScreen } from "./SignInScreen";
import { applyUpdate, checkForUpdate, useUpdateInfo } from "./updates";
import { ConversationView } from "../conversation/ConversationView";
import { NewChatDialog } from "../rooms/NewChatDialog";
import { RoomList, type NewChatKind } from "../rooms/RoomList";
import { SpaceChildrenDialog } from "../rooms/SpaceChildrenDialog";
import { SpacesRail } from "../rooms/SpacesRail";

type Session = { state: "loading" } | { state: "signedOut" } | { state: "signedIn"; profile: AccountProfile };

export const SIGN_OUT_QUESTION =
  "Sign out of Velto on this computer and sign in again? This creates a fresh device you can then verify. Your phone or other devices keep your message history.";

export function AppRoot() {
  const settings = useSettings();
  const [session, setSession] = useState<Session>({ state: "loading" });
  const [rooms, setRooms] = useState<RoomSummary[]>([]);
  const [roomsLoaded, setRoomsLoaded] = useState(false);
  const [spaces, setSpaces] = useState<RoomDirectoryEntry[]>([]);
  const [selectedSpace, setSelectedSpace] = useState<string | null>(null);
  const [selectedRoom, setSelectedRoom] = useState<string | null>(null);
  const [newChat, setNewChat] = useState<NewChatKind | null>(null);
  const [spaceDialog, setSpaceDialog] = useState<{ id: string; name: string } | null>(null);
  const [settingsTab, setSettingsTab] = useState<SettingsTab | null>(null);
  const [searchOpen, setSearchOpen] = useState(false);
  const [focusEvent, setFocusEvent] = useState<string | null>(null);
  const [deviceState, setDeviceState] = useState<DeviceState>("unknown");
  const [unverifiedDismissed, setUnverifiedDismissed] = useState(false);
  const [mismatchShown, setMismatchShown] = useState(false);
  const [updateDismissed, setUpdateDismissed] = useState(false);
  const update = useUpdateInfo();
  const [busy, setBusy] = useState<string | null>(null);

  // Links and events act on the state current when they arrive, not on a stale render's. The refs
  // follow the state once a render is committed (a render React throws away must not move them).
  const roomsRef = useRef(rooms);
  const spaceRef = useRef(selectedSpace);
  useLayoutEffect(() => {
    roomsRef.current = rooms;
    spaceRef.current = selectedSpace;
  }, [rooms, selectedSpace]);

  const selectRoom = useCallback((target: string) => {
    const hash = target.indexOf("#");
    const roomId = hash < 0 ? target : target.slice(0, hash);
    const eventId = hash < 0 ? null : target.slice(hash + 1) || null;
    const space = spaceRef.current;
    if (space !== null) {
      const room = roomsRef.current.find((r) => r.id === roomId);
      if (!room || !room.spaces.includes(space)) setSelectedSpace(null);
    }
    setSelectedRoom(roomId);
    setFocusEvent(eventId);
  }, []);

  // Joining a room or opening a direct chat changes the account: it happens only after the user
  // saw what the link will do.
  const openMatrixLink = useCallback(
    async (link: string) => {
      const parsed = parseMatrixLink(link);
      if (!parsed) return;
      const { target, eventId } = parsed;
      try {
        if (target.startsWith("@")) {
          if (!(await confirmDialog(`Open a direct chat with ${target}?`))) return;
          selectRoom(await BackendApi.startDm(target));
          return;
        }
        let roomId = roomsRef.current.find((r) => r.id === target)?.id;
        if (roomId === undefined) {
          if (!(await confirmDialog(`Join ${target}?`))) return;
          roomId = await BackendApi.join(target);
        }
        selectRoom(eventId ? `${roomId}#${eventId}` : roomId);
      } catch (e) {
        toast.error(errorText(e));
      }
    },
    [selectRoom],
  );

  const signedOut = useCallback(() => {
    DraftStore.clearAll();
    setSession({ state: "signedOut" });
    setRooms([]);
    setRoomsLoaded(false);
    setSpaces([]);
    setSelectedSpace(null);
    setSelectedRoom(null);
    setFocusEvent(null);
    setNewChat(null);
    setSpaceDialog(null);
    setSettingsTab(null);
    setSearchOpen(false);
  }, []);

  // Start-up: theme, notification switches, subscriptions, then the stored session.
  useEffect(() => {
    applyTheme(settings);
  }, [settings.theme, settings.pureBlack]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => watchSystemTheme(() => applyTheme(getSettings())), []);
  useEffect(() => {
    setNotificationsEnabled(settings.notifications, settings.notificationSound);
  }, [settings.notifications, settings.notificationSound]);
  useEffect(() => {
    const releases = [
      subscription(() =>
        onRooms((list) => {
          setRooms(list);
          setRoomsLoaded(true);
        }),
      ),
      subscription(() => onSpaces(setSpaces)),
      subscription(() => onDeviceVerified(setDeviceState)),
      subscription(() => onDeviceKeysMismatch(() => setMismatchShown(true))),
      subscription(() => onOpenLink((link) => void openMatrixLink(link))),
    ];
    return () => releases.forEach((release) => release());
  }, [openMatrixLink]);
  useEffect(() => {
    let live = true;
    BackendApi.restore().then(
      (profile) => live && setSession(profile ? { state: "signedIn", profile } : { state: "signedOut" }),
      () => live && setSession({ state: "signedOut" }),
    );
    return () => {
      live = false;
    };
  }, []);

  // One update check shortly after start, when the settings ask for it at that moment.
  useEffect(() => {
    if (!getSettings().autoUpdateCheck) return;
    const timer = setTimeout(() => checkForUpdate().catch(() => {}), 4000);
    return () => clearTimeout(timer);
  }, []);

  // Links anywhere in the page: Matrix links open here, web and mail links in the system.
  useEffect(() => {
    const onClick = (e: MouseEvent) => {
      // A click that a component already handled is not opened a second time.
      if (e.defaultPrevented) return;
      const target = e.target instanceof Element ? e.target : null;
      const anchor = target?.closest("a[href]");
      if (!anchor || anchor.hasAttribute("download")) return;
      const href = anchor.getAttribute("href") ?? "";
      e.preventDefault();
      if (isMatrixLink(href)) void openMatrixLink(href);
      else if (href.startsWith("http:") || href.startsWith("https:") || href.startsWith("mailto:"))
        openUrl(href).catch(() => {});
    };
    document.addEventListener("click", onClick);
    return () => document.removeEventListener("click", onClick);
  }, [openMatrixLink]);

  // Ctrl+K (Cmd+K) anywhere in the page opens the message search.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.key.toLowerCase() !== "k") return;
      e.preventDefault();
      setSearchOpen(true);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  async function signOutForFreshDevice() {
    if (!(await confirmDialog(SIGN_OUT_QUESTION))) return;
    setBusy("logout");
    try {
      await BackendApi.logout();
      setMismatchShown(false);
      signedOut();
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setBusy(null);
    }
  }

  async function verifyThisDevice() {
    setBusy("verify");
    try {
      await BackendApi.verifySelf();
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setBusy(null);
    }
  }

  async function installUpdate() {
    if (!update) return;
    try {
      await applyUpdate(update);
    } catch (e) {
      toast.error(errorText(e));
    }
  }

  let screen;
  if (session.state === "loading") {
    screen = (
      <div className="flex h-full items-center justify-center bg-background">
        <img src="/velto.png" alt="" width={96} height={96} draggable={false} className="animate-pulse" />
      </div>
    );
  } else if (session.state === "signedOut") {
    screen = <SignInScreen onSignedIn={(profile) => setSession({ state: "signedIn", profile })} />;
  } else {
    const selected = rooms.find((r) => r.id === selectedRoom) ?? null;
    const currentSpace =
      selectedSpace === null ? null : { id: selectedSpace, name: spaces.find((sp) => sp.id === selectedSpace)?.name ?? "" };
    const showUnverified = deviceState === "unverified" && !unverifiedDismissed && !mismatchShown;
    screen = (
      <div className="flex h-full flex-col bg-background">
        {mismatchShown && (
          <Banner
            tone="warn"
            icon={<ShieldAlertIcon className="size-4 text-destructive" />}
            onClose={() => setMismatchShown(false)}
            actions={
              <Button size="xs" disabled={busy !== null} onClick={() => void signOutForFreshDevice()}>
                Sign out and sign in again
              </Button>
            }
          >
            This computer's encryption keys don't match what your account has on record, so it can't be verified.
          </Banner>
        )}
        {showUnverified && (
          <Banner
            tone="warn"
            icon={<ShieldAlertIcon className="size-4" />}
            onClose={() => setUnverifiedDismissed(true)}
            actions={
              <>
                <Button size="xs" disabled={busy !== null} onClick={() => void verifyThisDevice()}>
                  Verify with another device
                </Button>
                <Button size="xs" variant="ghost" onClick={() => setSettingsTab("security")}>
                  Use recovery key
                </Button>
              </>
            }
          >
            This device isn't verified, so older encrypted messages may not open.
          </Banner>
        )}
        {update?.available && !updateDismissed && (
          <Banner
            tone="info"
            icon={<CircleArrowUpIcon className="size-4" />}
            onClose={() => setUpdateDismissed(true)}
            actions={
              <>
                <Button size="xs" onClick={() => void installUpdate()}>
                  Update now
                </Button>
                <Button size="xs" variant="ghost" onClick={() => setSettingsTab("updates")}>
                  Details
                </Button>
              </>
            }
          >
            Velto {update.latest} is available.
          </Banner>
        )}
        <div className="flex min-h-0 flex-1">
          <SpacesRail
            spaces={spaces}
            rooms={rooms}
            current={selectedSpace}
            onSelect={setSelectedSpace}
            onBrowse={(space) => setSpaceDialog({ id: space.id, name: space.name })}
          />
          <RoomList
            me={session.profile}
            rooms={rooms}
            loaded={roomsLoaded}
            selectedRoom={selectedRoom}
            space={currentSpace}
            onSelect={selectRoom}
            onSettings={() => setSettingsTab("account")}
            onNewChat={setNewChat}
            onSearch={() => setSearchOpen(true)}
            onBrowseSpace={() => currentSpace && setSpaceDialog({ id: currentSpace.id, name: currentSpace.name || "Space" })}
          />
          <main className="flex min-w-0 flex-1 flex-col">
            {selected ? (
              <ConversationView
                key={selected.id}
                room={selected}
                focusEvent={focusEvent}
                onFocusDone={() => setFocusEvent(null)}
                onOpenRoom={selectRoom}
                onSearch={() => setSearchOpen(true)}
              />
            ) : (
              <WelcomePane />
            )}
          </main>
        </div>
        <NewChatDialog
          kind={newChat}
          space={currentSpace}
          onClose={() => setNewChat(null)}
          onOpenRoom={selectRoom}
        />
        <SpaceChildrenDialog space={spaceDialog} onClose={() => setSpaceDialog(null)} onOpenRoom={selectRoom} />
        <AppDialogs
          settings={settingsTab}
          search={searchOpen}
          onCloseSettings={() => setSettingsTab(null)}
          onCloseSearch={() => setSearchOpen(false)}
        />
      </div>
    );
  }

  return (
    <TooltipProvider delayDuration={300}>
      {screen}
      <Toaster />
    </TooltipProvider>
  );
}

function WelcomePane() {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-3 text-center">
      <img src="/velto.png" alt="" width={112} height={112} draggable={false} className="opacity-90" />
      <p className="text-xl font-semibold">Welcome to Velto</p>
      <p className="text-sm text-muted-foreground">Pick a chat on the left, or press Ctrl+K to search.</p>
    </div>
  );
}
