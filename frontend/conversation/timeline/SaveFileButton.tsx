// A file of a message, saved where the user picks.

import type { ReactNode } from "react";
import { toast } from "sonner";
import { BackendApi, errorText } from "../../lib/backend";
import { saveFileDialog } from "../../lib/shell";
import { cn } from "../../lib/utils";

export async function saveMedia(token: string, name: string): Promise<void> {
  try {
    const path = await saveFileDialog({ defaultPath: name });
    if (!path) return;
    await BackendApi.saveMedia(token, path);
    toast.success("Saved");
  } catch (e) {
    toast.error(errorText(e));
  }
}

export function SaveFileButton({
  token,
  name,
  className,
  children,
}: {
  token: string;
  name: string;
  className?: string;
  children: ReactNode;
}) {
  return (
    <button type="button" data-slot="save-file" className={cn("text-left", className)} onClick={() => void saveMedia(token, name)}>
      {children}
    </button>
  );
}
