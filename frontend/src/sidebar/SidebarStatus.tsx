import { ThemeToggle } from "../frame/ThemeToggle";
import { slots } from "../routes/slots";

/** The sidebar's bottom line: provider problems and usage when the providers area reports them, then
 *  the Terminal and theme toggles. */
export function SidebarStatus({ onProviders, onUsage }: { onProviders: () => void; onUsage: () => void }) {
  const Toggle = slots.TerminalToggle;
  void onProviders;
  void onUsage;
  return (
    <div className="sb-status">
      <div className="sb-status-notes" />
      <div className="sb-status-toggles">
        {Toggle && <Toggle />}
        <ThemeToggle className="btn-quiet theme-toggle" />
      </div>
    </div>
  );
}
