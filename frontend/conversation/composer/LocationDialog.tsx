// Sends the current position once, or starts sharing it live for a chosen time.

import { useState } from "react";
import { Loader2Icon, MapPinIcon, RadioIcon } from "lucide-react";
import { toast } from "sonner";
import { BackendApi, errorText } from "../../lib/backend";
import { Button } from "../../ui/button";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "../../ui/dialog";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "../../ui/menu";
import { LiveLocationStore, NO_LOCATION_SERVICE_TEXT, canReadPosition, currentPosition } from "./location";

export const LOCATION_DESCRIPTION =
  'Uses your system\'s location service (GeoClue). Turn on "Location Services" in your system\'s privacy settings if it\'s off.';

const LIVE_CHOICES: [string, number][] = [
  ["15 minutes", 15],
  ["1 hour", 60],
  ["8 hours", 480],
];

type Props = { open: boolean; onClose: () => void; viewId: string; roomId: string };

export function LocationDialog({ open, onClose, viewId, roomId }: Props) {
  const [pending, setPending] = useState<"now" | "live" | null>(null);
  const available = canReadPosition();

  async function run(kind: "now" | "live", action: () => Promise<void>) {
    setPending(kind);
    try {
      await action();
      onClose();
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setPending(null);
    }
  }

  const sendNow = () =>
    run("now", async () => {
      const pos = await currentPosition();
      await BackendApi.sendLocation(viewId, pos.coords.latitude, pos.coords.longitude, pos.coords.accuracy, null);
    });

  const shareLive = (minutes: number) =>
    run("live", async () => {
      // The reading itself is not used: it proves a position can be had before the share starts.
      await currentPosition();
      await LiveLocationStore.start(roomId, minutes);
    });

  const disabled = pending !== null || !available;
  return (
    <Dialog open={open} onOpenChange={(o) => !o && onClose()}>
      <DialogContent className="sm:max-w-sm">
        <DialogHeader>
          <DialogTitle className="flex items-center gap-2">
            <MapPinIcon className="size-4" />
            Share location
          </DialogTitle>
          <DialogDescription>{LOCATION_DESCRIPTION}</DialogDescription>
        </DialogHeader>
        {!available && (
          <p role="alert" className="rounded-md bg-destructive/10 px-3 py-2 text-sm text-destructive">
            {NO_LOCATION_SERVICE_TEXT}
          </p>
        )}
        <div className="grid gap-2">
          <Button variant="outline" className="justify-start" disabled={disabled} onClick={() => void sendNow()}>
            {pending === "now" ? <Loader2Icon className="animate-spin" /> : <MapPinIcon />}
            Send my current location
          </Button>
          <DropdownMenu>
            <DropdownMenuTrigger asChild>
              <Button variant="outline" className="justify-start" disabled={disabled}>
                {pending === "live" ? <Loader2Icon className="animate-spin" /> : <RadioIcon />}
                Share live location…
              </Button>
            </DropdownMenuTrigger>
            <DropdownMenuContent>
              <DropdownMenuLabel>Share for</DropdownMenuLabel>
              <DropdownMenuSeparator />
              {LIVE_CHOICES.map(([label, minutes]) => (
                <DropdownMenuItem key={minutes} onSelect={() => void shareLive(minutes)}>
                  {label}
                </DropdownMenuItem>
              ))}
            </DropdownMenuContent>
          </DropdownMenu>
        </div>
      </DialogContent>
    </Dialog>
  );
}
