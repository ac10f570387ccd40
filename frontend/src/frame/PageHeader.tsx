import type { ReactNode } from "react";

export function PageHeader({ title, lede, children }: { title: ReactNode; lede?: ReactNode; children?: ReactNode }) {
  return (
    <header className="page-header">
      <div className="page-header-text">
        <h1 className="page-title">{title}</h1>
        {lede !== undefined && lede !== null && <p className="page-lede">{lede}</p>}
      </div>
      {children !== undefined && children !== null && <div className="page-header-actions">{children}</div>}
    </header>
  );
}
