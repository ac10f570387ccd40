// What the frame shows in a slot whose area is not part of this build: the sidebar column with the logo
// and the theme toggle, and a screen's header over a quiet note. Nothing here pretends to be the area itself.

import { Logo, LogoMark } from "./Logo";
import { PageHeader } from "./PageHeader";
import { ThemeToggle } from "./ThemeToggle";

export function EmptySidebar() {
  return (
    <aside className="sidebar sidebar-empty" aria-label="Sidebar">
      <div className="sidebar-head">
        <Logo />
      </div>
      <div className="sidebar-body" />
      <div className="sidebar-foot">
        <ThemeToggle className="btn-quiet theme-toggle" />
      </div>
    </aside>
  );
}

export function EmptyScreen({ title, lede }: { title: string; lede?: string }) {
  return (
    <section className="empty-screen" data-empty-slot="">
      <PageHeader title={title} lede={lede} />
      <div className="empty-state">
        <LogoMark className="empty-state-mark" />
        <p className="empty-note">Nothing here yet.</p>
      </div>
    </section>
  );
}
