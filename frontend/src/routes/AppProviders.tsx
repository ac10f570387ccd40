import type { ReactNode } from "react";
import { DaemonContext } from "../engine";
import { OnboardingGate } from "../gates/OnboardingGate";
import { SessionsProvider, StoreContext } from "../store";
import type { AppLayoutProps } from "./AppLayout";
import { slots } from "./slots";

/** The contexts every screen reads, around the onboarding gate and the layout. */
export function AppProviders(props: AppLayoutProps) {
  const { store, client } = props;
  const Usage = slots.UsageProvider;
  const gate = <OnboardingGate {...props} />;
  let inner: ReactNode = gate;
  if (Usage && client) inner = <Usage client={client}>{gate}</Usage>;
  return (
    <StoreContext.Provider value={store}>
      <DaemonContext.Provider value={client}>
        <SessionsProvider client={client}>{inner}</SessionsProvider>
      </DaemonContext.Provider>
    </StoreContext.Provider>
  );
}
