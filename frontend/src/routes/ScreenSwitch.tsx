import type { DaemonClient } from "../engine";
import { EmptyScreen } from "../frame/EmptySlots";
import type { PickFolder } from "../frame/links";
import { useCloseSession } from "../store";
import { nextAsk, type Navigate, type Route } from "./route";
import { slots, type NativeServices, type OnOpen, type OpenUrl, type Refresh } from "./slots";

export interface ScreenSwitchProps extends NativeServices {
  route: Route;
  navigate: Navigate;
  client: DaemonClient;
  refresh: Refresh;
  store: unknown;
  openUrl: OpenUrl;
  pickFolder?: PickFolder;
}

/** Just the native services out of a component's props, to hand down. */
export function nativeServices(props: NativeServices): NativeServices {
  const { installCli, appUpdater, appUpdates, releaseBuildUpdater, readAbout } = props;
  return { installCli, appUpdater, appUpdates, releaseBuildUpdater, readAbout };
}

/** Each screen's title, shown over the empty slot of a screen this build does not have. */
export const SCREEN_TITLES: Record<Route["screen"], string> = {
  new: "New session",
  inbox: "Inbox",
  session: "Session",
  knowledge: "Knowledge",
  agents: "Agents",
  settings: "Settings",
  account: "Account",
};

/** The screen of the route, or its title over a quiet empty state while that screen's slot is empty. */
export function ScreenSwitch(props: ScreenSwitchProps) {
  const { route, navigate, client, refresh, openUrl, pickFolder } = props;
  const closeSession = useCloseSession(navigate);
  const onOpen: OnOpen = (root, repo, agent, sheet) =>
    navigate(sheet ? { screen: "session", root, repo, agent, sheet } : { screen: "session", root, repo, agent });
  const empty = <EmptyScreen title={SCREEN_TITLES[route.screen]} lede={route.screen === "session" ? route.root : undefined} />;

  switch (route.screen) {
    case "knowledge": {
      const Screen = slots.KnowledgeScreen;
      return Screen ? <Screen client={client} pickFolder={pickFolder} /> : empty;
    }
    case "agents": {
      const Screen = slots.AgentsScreen;
      return Screen ? (
        <Screen
          client={client}
          onNavigate={(target) =>
            navigate(target === "providers" ? { screen: "settings", section: "providers", ask: nextAsk() } : { screen: "knowledge" })
          }
        />
      ) : (
        empty
      );
    }
    case "settings": {
      const Screen = slots.SettingsScreen;
      return Screen ? (
        <Screen
          client={client}
          {...nativeServices(props)}
          section={route.section}
          ask={route.ask}
          rule={route.rule}
        />
      ) : (
        empty
      );
    }
    case "account": {
      const Screen = slots.AccountScreen;
      return Screen ? (
        <Screen
          client={client}
          openUrl={openUrl}
          onNavigate={(screen) => navigate({ screen } as Route)}
          section={route.section}
          ask={route.ask}
        />
      ) : (
        empty
      );
    }
    case "new": {
      const Screen = slots.NewSessionScreen;
      return Screen ? (
        <Screen key={route.repo ?? ""} client={client} onOpen={onOpen} initialRepo={route.repo} pickFolder={pickFolder} refresh={refresh} />
      ) : (
        empty
      );
    }
    case "inbox": {
      const Screen = slots.InboxScreen;
      return Screen ? (
        <Screen
          client={client}
          refresh={refresh}
          onOpen={onOpen}
          session={route.session ?? null}
          onShowAll={() => navigate({ screen: "inbox" })}
          onOpenRule={(rule) => navigate({ screen: "settings", section: "permissions", rule, ask: nextAsk() })}
          appUpdates={props.appUpdates}
          openUrl={openUrl}
        />
      ) : (
        empty
      );
    }
    case "session": {
      const Screen = slots.SessionScreen;
      const { root, repo } = route;
      return Screen ? (
        <Screen
          key={root}
          client={client}
          root={root}
          repo={repo}
          refresh={refresh}
          store={props.store}
          agent={route.agent ?? root}
          sheet={route.sheet ?? null}
          onSelect={(agent, sheet) =>
            navigate(sheet ? { screen: "session", root, repo, agent, sheet } : { screen: "session", root, repo, agent })
          }
          openUrl={openUrl}
          onOpen={onOpen}
          onCloseSession={closeSession ?? undefined}
        />
      ) : (
        empty
      );
    }
  }
}
