// Dropdown menus, context menus and popovers.
import type { ComponentProps } from "react";
import { ContextMenu as CM, DropdownMenu as DM, Popover as PopoverPrimitive } from "radix-ui";
import { CheckIcon, ChevronRightIcon } from "lucide-react";
import { cn } from "../lib/utils";

const contentClass =
  "animate-pop z-50 min-w-32 overflow-x-hidden overflow-y-auto rounded-md border bg-popover p-1 text-popover-foreground shadow-md";
const itemClass =
  "relative flex cursor-default items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-hidden select-none focus:bg-accent focus:text-accent-foreground data-[disabled]:pointer-events-none data-[disabled]:opacity-50 data-[variant=destructive]:text-destructive data-[variant=destructive]:focus:bg-destructive/10 [&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4";
const subTriggerClass =
  "flex cursor-default items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-hidden select-none focus:bg-accent data-[state=open]:bg-accent [&_svg:not([class*='size-'])]:size-4";
const radioItemClass =
  "relative flex cursor-default items-center gap-2 rounded-sm py-1.5 pr-2 pl-8 text-sm outline-hidden select-none focus:bg-accent focus:text-accent-foreground data-[disabled]:pointer-events-none data-[disabled]:opacity-50";
type Variant = { variant?: "default" | "destructive" };

// --- Dropdown menu ---
export const DropdownMenu = (p: ComponentProps<typeof DM.Root>) => <DM.Root data-slot="dropdown-menu" {...p} />;
export const DropdownMenuTrigger = (p: ComponentProps<typeof DM.Trigger>) => <DM.Trigger data-slot="dropdown-menu-trigger" {...p} />;
export const DropdownMenuSub = (p: ComponentProps<typeof DM.Sub>) => <DM.Sub data-slot="dropdown-menu-sub" {...p} />;
export const DropdownMenuRadioGroup = (p: ComponentProps<typeof DM.RadioGroup>) => (
  <DM.RadioGroup data-slot="dropdown-menu-radio-group" {...p} />
);
export function DropdownMenuContent({ className, sideOffset = 4, align = "start", ...p }: ComponentProps<typeof DM.Content>) {
  return (
    <DM.Portal>
      <DM.Content data-slot="dropdown-menu-content" sideOffset={sideOffset} align={align} className={cn(contentClass, className)} {...p} />
    </DM.Portal>
  );
}
export function DropdownMenuItem({ className, variant = "default", ...p }: ComponentProps<typeof DM.Item> & Variant) {
  return <DM.Item data-slot="dropdown-menu-item" data-variant={variant} className={cn(itemClass, className)} {...p} />;
}
export function DropdownMenuLabel({ className, ...p }: ComponentProps<typeof DM.Label>) {
  return <DM.Label data-slot="dropdown-menu-label" className={cn("px-2 py-1.5 text-xs font-medium text-muted-foreground", className)} {...p} />;
}
export function DropdownMenuSeparator({ className, ...p }: ComponentProps<typeof DM.Separator>) {
  return <DM.Separator data-slot="dropdown-menu-separator" className={cn("-mx-1 my-1 h-px bg-border", className)} {...p} />;
}
export function DropdownMenuRadioItem({ className, children, ...p }: ComponentProps<typeof DM.RadioItem>) {
  return (
    <DM.RadioItem data-slot="dropdown-menu-radio-item" className={cn(radioItemClass, className)} {...p}>
      <span className="absolute left-2 flex size-3.5 items-center justify-center">
        <DM.ItemIndicator>
          <CheckIcon className="size-4" />
        </DM.ItemIndicator>
      </span>
      {children}
    </DM.RadioItem>
  );
}
export function DropdownMenuSubTrigger({ className, children, ...p }: ComponentProps<typeof DM.SubTrigger>) {
  return (
    <DM.SubTrigger data-slot="dropdown-menu-sub-trigger" className={cn(subTriggerClass, className)} {...p}>
      {children}
      <ChevronRightIcon className="ml-auto size-4" />
    </DM.SubTrigger>
  );
}
export function DropdownMenuSubContent({ className, ...p }: ComponentProps<typeof DM.SubContent>) {
  return (
    <DM.Portal>
      <DM.SubContent data-slot="dropdown-menu-sub-content" className={cn(contentClass, className)} {...p} />
    </DM.Portal>
  );
}

// --- Context menu ---
export const ContextMenu = (p: ComponentProps<typeof CM.Root>) => <CM.Root data-slot="context-menu" {...p} />;
export const ContextMenuTrigger = (p: ComponentProps<typeof CM.Trigger>) => <CM.Trigger data-slot="context-menu-trigger" {...p} />;
export const ContextMenuSub = (p: ComponentProps<typeof CM.Sub>) => <CM.Sub data-slot="context-menu-sub" {...p} />;
export const ContextMenuRadioGroup = (p: ComponentProps<typeof CM.RadioGroup>) => (
  <CM.RadioGroup data-slot="context-menu-radio-group" {...p} />
);
export function ContextMenuContent({ className, ...p }: ComponentProps<typeof CM.Content>) {
  return (
    <CM.Portal>
      <CM.Content data-slot="context-menu-content" className={cn(contentClass, className)} {...p} />
    </CM.Portal>
  );
}
export function ContextMenuItem({ className, variant = "default", ...p }: ComponentProps<typeof CM.Item> & Variant) {
  return <CM.Item data-slot="context-menu-item" data-variant={variant} className={cn(itemClass, className)} {...p} />;
}
export function ContextMenuLabel({ className, ...p }: ComponentProps<typeof CM.Label>) {
  return <CM.Label data-slot="context-menu-label" className={cn("px-2 py-1.5 text-xs font-medium text-muted-foreground", className)} {...p} />;
}
export function ContextMenuSeparator({ className, ...p }: ComponentProps<typeof CM.Separator>) {
  return <CM.Separator data-slot="context-menu-separator" className={cn("-mx-1 my-1 h-px bg-border", className)} {...p} />;
}
export function ContextMenuRadioItem({ className, children, ...p }: ComponentProps<typeof CM.RadioItem>) {
  return (
    <CM.RadioItem data-slot="context-menu-radio-item" className={cn(radioItemClass, className)} {...p}>
      <span className="absolute left-2 flex size-3.5 items-center justify-center">
        <CM.ItemIndicator>
          <CheckIcon className="size-4" />
        </CM.ItemIndicator>
      </span>
      {children}
    </CM.RadioItem>
  );
}
export function ContextMenuSubTrigger({ className, children, ...p }: ComponentProps<typeof CM.SubTrigger>) {
  return (
    <CM.SubTrigger data-slot="context-menu-sub-trigger" className={cn(subTriggerClass, className)} {...p}>
      {children}
      <ChevronRightIcon className="ml-auto size-4" />
    </CM.SubTrigger>
  );
}
export function ContextMenuSubContent({ className, ...p }: ComponentProps<typeof CM.SubContent>) {
  return (
    <CM.Portal>
      <CM.SubContent data-slot="context-menu-sub-content" className={cn(contentClass, className)} {...p} />
    </CM.Portal>
  );
}

// --- Popover ---
export const Popover = (p: ComponentProps<typeof PopoverPrimitive.Root>) => <PopoverPrimitive.Root data-slot="popover" {...p} />;
export const PopoverTrigger = (p: ComponentProps<typeof PopoverPrimitive.Trigger>) => (
  <PopoverPrimitive.Trigger data-slot="popover-trigger" {...p} />
);
export function PopoverContent({ className, align = "center", sideOffset = 4, ...p }: ComponentProps<typeof PopoverPrimitive.Content>) {
  return (
    <PopoverPrimitive.Portal>
      <PopoverPrimitive.Content
        data-slot="popover-content"
        align={align}
        sideOffset={sideOffset}
        className={cn("animate-pop z-50 w-72 rounded-md border bg-popover p-4 text-popover-foreground shadow-md outline-hidden", className)}
        {...p}
      />
    </PopoverPrimitive.Portal>
  );
}
