import { useCallback, useEffect, useRef, useState } from "react";
import { DaemonError, displayError } from "../engine";
import { openUrl as openOutside, pickFolder as pickFolderInApp } from "../frame/links";
import { AppLayout, type AppLayoutProps } from "../routes/AppLayout";
import type { Route } from "../routes/route";
import { slots } from "../routes/slots";
import { StartingScreen } from "../onboarding/StartingScreen";

type GateState =
  | { kind: "checking"; error: string | null }
  | { kind: "onboarding"; rows: unknown[] }
  | { kind: "app"; route: Route | null };

function Application({ props, route }: { props: AppLayoutProps; route: Route | null }) {
  const Providers = slots.ProvidersProvider;
  const layout = <AppLayout {...props} initialRoute={route ?? props.initialRoute ?? null} />;
  return Providers ? <Providers client={props.client}>{layout}</Providers> : layout;
}

/** Until the user has once been onboarded, checks that some provider is installed and signed in, and
 *  otherwise shows onboarding. Without the onboarding area the gate lets the application through. */
export function OnboardingGate(props: AppLayoutProps) {
  const { client } = props;
  const flow = slots.onboarded;
  const Onboarding = slots.Onboarding;
  const [state, setState] = useState<GateState>(() =>
    client && flow && Onboarding && !flow.isOnboarded() ? { kind: "checking", error: null } : { kind: "app", route: null },
  );
  const latest = useRef(0);

  const check = useCallback(() => {
    if (!client || !flow) return;
    const n = ++latest.current;
    setState({ kind: "checking", error: null });
    client.providersInstalled().then(
      (rows: unknown) => {
        if (latest.current !== n) return;
        const list = Array.isArray(rows) ? rows : [];
        if (!flow.anyReady(list)) {
          setState({ kind: "onboarding", rows: list });
          return;
        }
        flow.markOnboarded();
        setState({ kind: "app", route: null });
      },
      (e: unknown) => {
        if (latest.current !== n) return;
        if (e instanceof DaemonError && e.status === 404) setState({ kind: "app", route: null });
        else setState({ kind: "checking", error: displayError(e instanceof Error ? e.message : String(e)) });
      },
    );
  }, [client, flow]);

  const checking = state.kind === "checking";
  useEffect(() => {
    if (checking) check();
    return () => {
      latest.current++;
    };
    // Only the first check starts here; retries start from the button.
  }, []);

  if (state.kind === "checking") return <StartingScreen error={state.error} onRetry={check} />;
  if (state.kind === "onboarding" && client && Onboarding)
    return (
      <Onboarding
        client={client}
        providers={state.rows}
        openUrl={props.openUrl ?? openOutside}
        pickFolder={props.pickFolder ?? pickFolderInApp}
        onDone={(route) => setState({ kind: "app", route })}
      />
    );
  return <Application props={props} route={state.kind === "app" ? state.route : null} />;
}
