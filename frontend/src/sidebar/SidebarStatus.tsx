import { ThemeToggle } from "../frame/ThemeToggle";
import { nearReading, nowSeconds, providerProblems, useProviders, useUsage } from "../providers";
import { slots } from "../routes/slots";

/** The sidebar's bottom line: the first provider problem and the usage reading nearest its limit, each
 *  with the count of the others, then the Terminal and theme toggles. */
export function SidebarStatus({ onProviders, onUsage }: { onProviders: () => void; onUsage: () => void }) {
  const Toggle = slots.TerminalToggle;
  const { rows, installs } = useProviders();
  const { usage } = useUsage();
  const problems = providerProblems(rows, installs);
  const reading = usage ? nearReading(usage.near ?? [], nowSeconds()) : null;
  const first = problems[0];
  return (
    <div className="sb-status">
      {(first || reading) && (
        <div className="sb-status-notes">
          {first && (
            <button type="button" className="sb-status-item" aria-label={`${first.text}: open Settings › Providers`} onClick={onProviders}>
              {first.text}
              {problems.length > 1 && ` +${problems.length - 1}`}
            </button>
          )}
          {reading && (
            <button type="button" className="sb-status-item usage" aria-label="Open Account › Usage" onClick={onUsage}>
              {reading.text}
              {reading.more > 0 && ` +${reading.more}`}
            </button>
          )}
        </div>
      )}
      <div className="sb-status-toggles">
        {Toggle && <Toggle />}
        <ThemeToggle className="btn-quiet theme-toggle" />
      </div>
    </div>
  );
}
