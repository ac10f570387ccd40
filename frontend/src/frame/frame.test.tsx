import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { pickFolderInApp } from "./links";
import { RepoPicker, pickRepo } from "./RepoPicker";
import { THEME_KEY, applyTheme, readTheme } from "./theme";
import { ThemeToggle } from "./ThemeToggle";

afterEach(() => {
  cleanup();
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
  delete window.__VELMORA_SHELL__;
});

describe("theme", () => {
  it.each([
    ["light", "light"],
    ["dark", "dark"],
    ["Dark", "system"],
    ["system", "system"],
    ["", "system"],
  ])("stored %j reads as %s", (stored, theme) => {
    localStorage.setItem(THEME_KEY, stored);
    expect(readTheme()).toBe(theme);
  });

  it("reads as system when storage fails", () => {
    const spy = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readTheme()).toBe("system");
    spy.mockRestore();
  });

  it("system removes the document's theme; the others set it", () => {
    applyTheme("dark");
    expect(document.documentElement.dataset.theme).toBe("dark");
    applyTheme("system");
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
  });

  it("the toggle cycles system, light, dark and back, storing all but system", () => {
    render(<ThemeToggle className="quiet" />);
    const button = () => screen.getByRole("button");
    expect(button().getAttribute("aria-label")).toBe("System theme; switch to light theme");
    expect(button().title).toBe("System theme. Switch to light theme.");
    expect(button().className).toBe("quiet");

    const seen: [string | null, string | null, string][] = [];
    for (let i = 0; i < 3; i++) {
      fireEvent.click(button());
      seen.push([localStorage.getItem(THEME_KEY), document.documentElement.getAttribute("data-theme"), button().textContent!]);
    }
    expect(seen).toEqual([
      ["light", "light", "○ Light"],
      ["dark", "dark", "● Dark"],
      [null, null, "◐ Auto"],
    ]);
  });

  it("the toggle starts from the stored theme and applies it on mount", () => {
    localStorage.setItem(THEME_KEY, "dark");
    render(<ThemeToggle />);
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(screen.getByRole("button").getAttribute("aria-label")).toBe("Dark theme; switch to system theme");
  });
});

describe("repository picker", () => {
  const a = { repo_root: "/r/a", name: "a" };
  const b = { repo_root: "/r/b", name: "b" };

  it("is hidden with no list or one repository", () => {
    const { container, rerender } = render(<RepoPicker repo="/r/a" setRepo={() => {}} repos={[a]} />);
    expect(container.innerHTML).toBe("");
    rerender(<RepoPicker repo={null} setRepo={() => {}} repos={null} />);
    expect(container.innerHTML).toBe("");
  });

  it("offers the repositories by name and reports the chosen root", () => {
    const setRepo = vi.fn();
    render(<RepoPicker repo="/r/a" setRepo={setRepo} repos={[a, b]} />);
    const select = screen.getByRole("combobox", { name: "Repo" }) as HTMLSelectElement;
    expect(select.value).toBe("/r/a");
    fireEvent.change(select, { target: { value: "/r/b" } });
    expect(setRepo).toHaveBeenCalledWith("/r/b");
  });

  it.each([
    ["keeps a listed choice", "/r/b", [a, b], "/r/b"],
    ["falls back to the first when the choice left", "/r/b", [a], "/r/a"],
    ["falls back to the first with no choice", null, [b, a], "/r/b"],
    ["has none without repositories", "/r/a", [], null],
  ])("%s", (_, chosen, repos, repo) => {
    expect(pickRepo(chosen, repos)).toBe(repo);
  });
});

describe("folder picker", () => {
  it.each([
    ["a path", "/home/me/project", "/home/me/project"],
    ["a cancel", null, null],
    ["a list", ["/a", "/b"], null],
  ])("answers %s from the dialog", async (_, answer, path) => {
    const ops: [string, unknown][] = [];
    window.__VELMORA_SHELL__ = {
      invoke: () => Promise.resolve(null),
      channel: () => ({ __velmoraChannel: 1 }),
      listen: () => Promise.resolve(() => {}),
      op: (operation, args) => {
        ops.push([operation, args]);
        return Promise.resolve(answer);
      },
    };
    await expect(pickFolderInApp("Clone into")).resolves.toBe(path);
    expect(ops).toEqual([["dialog.open", { directory: true, title: "Clone into", multiple: false }]]);
  });
});
