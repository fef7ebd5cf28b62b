import { memo, useMemo } from "react";
import { motion } from "motion/react";

function curve(i: number): string {
  const dx = 7 * i;
  const dy = -8 * i;
  const p = (x: number, y: number) => `${x + dx} ${y + dy}`;
  return `M${p(-380, -189)}C${p(-380, -189)} ${p(-312, 216)} ${p(152, 343)}C${p(616, 470)} ${p(684, 875)} ${p(684, 875)}`;
}

/** Faint curved light beams behind the sign-in card. */
export const BackgroundBeams = memo(function BackgroundBeams({ className }: { className?: string }) {
  const outline = useMemo(() => Array.from({ length: 58 }, (_, i) => curve(i)).join(""), []);
  // Drawn once per showing of the screen.
  const beams = useMemo(
    () =>
      Array.from({ length: 50 }, (_, i) => ({
        d: curve(i),
        y2: `${93 + Math.random() * 8}%`,
        duration: 10 + Math.random() * 10,
        delay: Math.random() * 10,
      })),
    [],
  );
  return (
    <div className={className} aria-hidden="true">
      <svg className="pointer-events-none absolute z-0 h-full w-full" width="100%" height="100%" viewBox="0 0 696 316" fill="none">
        <path d={outline} stroke="url(#beams-outline)" strokeOpacity="0.05" strokeWidth="0.5" />
        {beams.map((beam, i) => (
          <path key={i} d={beam.d} stroke={`url(#beam-${i})`} strokeOpacity="0.4" strokeWidth="0.5" />
        ))}
        <defs>
          {beams.map((beam, i) => (
            <motion.linearGradient
              key={i}
              id={`beam-${i}`}
              initial={{ x1: "0%", x2: "0%", y1: "0%", y2: "0%" }}
              animate={{ x1: ["0%", "100%"], x2: ["0%", "95%"], y1: ["0%", "100%"], y2: ["0%", beam.y2] }}
              transition={{ duration: beam.duration, ease: "easeInOut", repeat: Infinity, delay: beam.delay }}
            >
              <stop stopColor="#18CCFC" stopOpacity="0" />
              <stop stopColor="#18CCFC" />
              <stop offset="32.5%" stopColor="#6344F5" />
              <stop offset="100%" stopColor="#AE48FF" stopOpacity="0" />
            </motion.linearGradient>
          ))}
          <radialGradient
            id="beams-outline"
            cx="0"
            cy="0"
            r="1"
            gradientUnits="userSpaceOnUse"
            gradientTransform="translate(352 34) rotate(90) scale(555 1560.62)"
          >
            <stop offset="0.0666667" stopColor="#d4d4d4" />
            <stop offset="0.243243" stopColor="#d4d4d4" />
            <stop offset="0.43594" stopColor="white" stopOpacity="0" />
          </radialGradient>
        </defs>
      </svg>
    </div>
  );
});
