// The page's start: theme, store, notifications, engine client and native services, in that order,
// then the gates and the application. Inside the app the event stream opens only once the engine
// gate has reached the engine.

import { StrictMode, type ReactNode } from "react";
import {
  appUpdater,
  appUpdates,
  connectEngine,
  inApp,
  installCli,
  loadDebugRelay,
  readAbout,
  relayClient,
  relaySocket,
  releaseBuildUpdater,
  setupBridge,
  TerminalBridgeRoot,
} from "./bridge";
import { applyTheme, readTheme } from "./frame/theme";
import { markStep } from "./frame/timeline";
import { EngineGate } from "./gates/EngineGate";
import { connectingEarly } from "./gates/setup";
import { desktopNotifier } from "./notify/desktop";
import { watchNotifications } from "./notify/watch";
import { AppProviders } from "./routes/AppProviders";
import { preloadSlot } from "./routes/lazy";
import { readLastSession } from "./routes/route";
import { slots } from "./routes/slots";
import { createStore, followAppUpdates, initialAppState, reduceApp, startSync, type SyncLoop } from "./store";

export function bootstrap(): ReactNode {
  markStep("bootstrap");
  applyTheme(readTheme());
  // Someone who has used the app before most likely opens on their last session: its screen's code is
  // fetched while the engine is reached and the sessions load, so that it is here when the screen is chosen.
  if (readLastSession()) preloadSlot(slots.SessionScreen);
  const store = createStore(reduceApp, initialAppState);
  if (inApp()) watchNotifications(store, desktopNotifier());
  const client = relayClient();
  const connect = relaySocket ?? undefined;
  const native = client
    ? { setup: setupBridge && connectingEarly(setupBridge), installCli, appUpdater, releaseBuildUpdater }
    : { setup: null, installCli: null, appUpdater: null, releaseBuildUpdater: null };
  if (appUpdates) followAppUpdates(store, appUpdates);

  let sync: SyncLoop | null = null;
  const renderApp = () => {
    if (client && !sync) {
      markStep("app");
      sync = startSync({ client, store, connect, engine: connectEngine ?? undefined });
      void loadDebugRelay(client);
    }
    return (
      <AppProviders
        store={store}
        client={client}
        refresh={sync?.refresh}
        initialRoute={null}
        installCli={native.installCli}
        appUpdater={native.appUpdater}
        appUpdates={appUpdates}
        releaseBuildUpdater={native.releaseBuildUpdater}
        readAbout={readAbout}
      />
    );
  };

  return (
    <StrictMode>
      <TerminalBridgeRoot>{native.setup ? <EngineGate setup={native.setup}>{renderApp}</EngineGate> : renderApp()}</TerminalBridgeRoot>
    </StrictMode>
  );
}
