// The brand mark: five strokes drawn as threads that part and meet again. The stylesheet recolours the
// strokes from the theme's thread tokens; the inline colours are what a page without it shows.

export function LogoMark({ className }: { className?: string }) {
  return (
    <svg
      className={className ? `logo-mark ${className}` : "logo-mark"}
      viewBox="1.2 5.6 29.6 20.8"
      width={32}
      height={22}
      aria-hidden="true"
      focusable="false"
    >
      <g fill="none" strokeWidth={3} strokeLinecap="round">
        <path className="lm-mid" d="M9 16 H23" stroke="#a99be0" strokeWidth={3} />
        <path className="lm-top" d="M8 16 C11 16 11.5 7.5 16 7.5 C20.5 7.5 21 16 24 16" stroke="#e8875a" strokeWidth={3} />
        <path className="lm-bot" d="M8 16 C11 16 11.5 24.5 16 24.5 C20.5 24.5 21 16 24 16" stroke="#34d399" strokeWidth={3} />
        <path className="lm-in" d="M3.8 16 H9" stroke="#d7af87" strokeWidth={4.8} />
        <path className="lm-bot" d="M23 16 H28.2" stroke="#34d399" strokeWidth={4.8} />
      </g>
    </svg>
  );
}

export function Logo({ className }: { className?: string }) {
  return (
    <span className={className ? `logo ${className}` : "logo"} role="img" aria-label="velmora">
      <LogoMark />
      <span className="logo-word">velmora</span>
    </span>
  );
}
