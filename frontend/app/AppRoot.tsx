export function AppRoot() {
  return (
    <div className="flex h-full items-center justify-center bg-background">
      <img src="/velto.png" alt="" width={96} height={96} className="animate-pulse" draggable={false} />
    </div>
  );
}
