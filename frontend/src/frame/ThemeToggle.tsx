import { useEffect, useState } from "react";
import { THEMES, applyTheme, nextTheme, readTheme, storeTheme, type Theme } from "./theme";

export function ThemeToggle({ className }: { className?: string }) {
  const [theme, setTheme] = useState<Theme>(readTheme);
  useEffect(() => {
    applyTheme(theme);
    storeTheme(theme);
  }, [theme]);
  const now = THEMES[theme];
  const next = THEMES[nextTheme(theme)].label.toLowerCase();
  return (
    <button
      type="button"
      className={className}
      title={`${now.label}. Switch to ${next}.`}
      aria-label={`${now.label}; switch to ${next}`}
      onClick={() => setTheme((t) => nextTheme(t))}
    >
      <span aria-hidden="true">{now.glyph}</span> {now.word}
    </button>
  );
}
