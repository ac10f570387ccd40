// The colour theme: "system" follows the desktop's light or dark preference; the other two force one.
// Only "light" and "dark" are ever stored; the absence of the key is how "system" is remembered.

export type Theme = "system" | "light" | "dark";

export const THEME_KEY = "velmora.theme";

export const THEMES: Record<Theme, { label: string; glyph: string; word: string }> = {
  system: { label: "System theme", glyph: "◐", word: "Auto" },
  light: { label: "Light theme", glyph: "○", word: "Light" },
  dark: { label: "Dark theme", glyph: "●", word: "Dark" },
};

const ORDER: Theme[] = ["system", "light", "dark"];

export function nextTheme(theme: Theme): Theme {
  return ORDER[(ORDER.indexOf(theme) + 1) % ORDER.length];
}

export function readTheme(): Theme {
  try {
    const stored = window.localStorage.getItem(THEME_KEY);
    return stored === "light" || stored === "dark" ? stored : "system";
  } catch {
    return "system";
  }
}

export function storeTheme(theme: Theme): void {
  try {
    if (theme === "system") window.localStorage.removeItem(THEME_KEY);
    else window.localStorage.setItem(THEME_KEY, theme);
  } catch {
    // A page without storage still themes itself for this visit.
  }
}

export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  if (theme === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", theme);
}
