// The frame's slots: each holds the component of the area that fills it. An empty slot renders
// nothing, and an empty provider or gate slot passes its children through, so the frame runs whole
// before its screens exist. An area fills its slot here: what the first screen needs by importing its
// component, a screen or a part of one through `lazySlot`, so that its code is fetched when first shown.

import type { ComponentType, ReactNode } from "react";
import type { AppUpdater, AppUpdates, About, CliLink, ReleaseBuildUpdater } from "../bridge";
import type { AgentRecord, DaemonClient, EngineStatus, Preflight, RepoRecord, WorkspaceRecord } from "../engine";
import type { PickFolder } from "../frame/links";
import {
  anyReady,
  isOnboarded,
  markOnboarded,
  PreflightChecklist,
  ProvidersProvider,
  UsageProvider,
  type InstalledProvider,
} from "../providers";
import { Sidebar } from "../sidebar/Sidebar";
import type { Connection } from "../store/state";
import type { Navigate, Route, Sheet } from "./route";
import { lazySlot, screenLoading } from "./lazy";
import { markStep } from "../frame/timeline";
import { shellPlace } from "../terminal/panelState";
import { TerminalPanel, TerminalPanelProvider, TerminalToggle } from "../terminal/TerminalPanel";
import { EngineBanner } from "../health/EngineBanner";
import { EngineUpgradeCard } from "../health/EngineUpgradeCard";
import { useEngineUpgrade } from "../health/upgrade";
import { AppUpdateCard } from "../about/AppUpdateCard";
import { CloudSignInStatus, useCloudSignIn } from "../account/CloudSignIn";
import { inboxPlaces } from "../inbox/places";

export type OpenUrl = (url: string) => Promise<void>;
export type Refresh = () => Promise<unknown>;
export type OnOpen = (root: string, repo: string, agent?: string, sheet?: Sheet) => void;

export interface NewSessionScreenProps {
  client: DaemonClient;
  onOpen: OnOpen;
  initialRepo?: string;
  pickFolder?: PickFolder;
  refresh: Refresh;
}
export interface InboxScreenProps {
  client: DaemonClient;
  refresh: Refresh;
  onOpen: OnOpen;
  session: string | null;
  onShowAll: () => void;
  onOpenRule: (rule?: string) => void;
  appUpdates?: AppUpdates | null;
  openUrl: OpenUrl;
}
export interface SessionScreenProps {
  client: DaemonClient;
  root: string;
  repo: string;
  refresh: Refresh;
  store: unknown;
  agent: string;
  sheet: Sheet | null;
  onSelect: (agent: string, sheet?: Sheet | null) => void;
  openUrl: OpenUrl;
  onOpen: OnOpen;
  onCloseSession?: (id: string) => void;
}
export interface KnowledgeScreenProps {
  client: DaemonClient;
  pickFolder?: PickFolder;
}
export interface AgentsScreenProps {
  client: DaemonClient;
  onNavigate: (target: string) => void;
}
/** The native side's services for the settings screen (null outside the app); the frame hands them down as they are. */
export interface NativeServices {
  installCli?: (() => Promise<CliLink>) | null;
  appUpdater?: AppUpdater | null;
  appUpdates?: AppUpdates | null;
  releaseBuildUpdater?: ReleaseBuildUpdater | null;
  readAbout?: (() => Promise<About>) | null;
}
export interface SettingsScreenProps extends NativeServices {
  client: DaemonClient;
  section?: string;
  ask?: number;
  rule?: string;
}
// The settings screen draws every section; these fill the sections that other areas own. Each
// section slot renders its whole section with `SettingsSection` (settings/Section) and its id.
export interface PermissionsSectionProps {
  client: DaemonClient;
  rule?: string;
  ask?: number;
}
export interface ProvidersSectionProps {
  client: DaemonClient;
  /** The selected repository root, for API keys stored for it. */
  repo: string | null;
  /** The API key rows of the engine's settings answer; null until it has loaded. */
  keys: unknown[] | null;
  /** Loads the settings answer again, e.g. after a key is stored. */
  reloadSettings: () => Promise<void>;
}
export interface StaffSectionProps {
  client: DaemonClient;
  appUpdater?: AppUpdater | null;
  releaseBuildUpdater?: ReleaseBuildUpdater | null;
  readAbout?: (() => Promise<About>) | null;
}
export interface AboutSectionProps {
  readAbout?: (() => Promise<About>) | null;
  appUpdates?: AppUpdates | null;
}
export interface AccountScreenProps {
  client: DaemonClient;
  openUrl: OpenUrl;
  onNavigate: (screen: Route["screen"]) => void;
  section?: string;
  ask?: number;
}

export type UpgradeState =
  | { kind: "idle" }
  | { kind: "starting" }
  | { kind: "running"; job: string; stage: string | null }
  | { kind: "done" }
  | { kind: "failed"; lines: string[]; message: string };

export interface EngineBannerProps {
  status: EngineStatus;
  connection?: Connection;
  onRetry?: () => void;
  onUpgrade?: () => void;
  upgrading?: "idle" | "running" | "failed";
}

export interface ShellPlace {
  repo: string;
  name: string;
  cwd: string;
  why: string;
}

export interface PreflightChecklistProps {
  preflight: Preflight;
  onRefresh: (next: Preflight) => void;
  onLaunch: () => void;
  launchLabel?: string;
  repo?: string;
}
export interface CloseSessionAction {
  label: string;
  close: () => void;
}
export interface AgentMenuProps {
  client: DaemonClient;
  agent: AgentRecord;
  workspace: WorkspaceRecord;
  gone: boolean;
  root: string;
  repo: string;
  refresh: Refresh;
  onAgent: (id: string) => void;
  onSession: (root: string, repo: string) => void;
  closeSession?: CloseSessionAction;
}
export interface ReviewSheetProps {
  client: DaemonClient;
  root: string;
  repo: string;
  onClose: () => void;
}

export interface Slots {
  NewSessionScreen?: ComponentType<NewSessionScreenProps>;
  InboxScreen?: ComponentType<InboxScreenProps>;
  SessionScreen?: ComponentType<SessionScreenProps>;
  KnowledgeScreen?: ComponentType<KnowledgeScreenProps>;
  AgentsScreen?: ComponentType<AgentsScreenProps>;
  SettingsScreen?: ComponentType<SettingsScreenProps>;
  AccountScreen?: ComponentType<AccountScreenProps>;
  PermissionsSection?: ComponentType<PermissionsSectionProps>;
  /** The body of the "Organization approvals" row. */
  OrgApprovalsPanel?: ComponentType<{ client: DaemonClient }>;
  ProvidersSection?: ComponentType<ProvidersSectionProps>;
  StaffSection?: ComponentType<StaffSectionProps>;
  AboutSection?: ComponentType<AboutSectionProps>;
  Sidebar?: ComponentType<{ route: Route | null; navigate: Navigate; refresh: Refresh; openUrl: OpenUrl }>;
  EngineBanner?: ComponentType<EngineBannerProps>;
  EngineUpgradeCard?: ComponentType<{ state: UpgradeState; onDismiss: () => void }>;
  /** A hook: called on every render of the status strip, so it must stay the same for the page's life. */
  useEngineUpgrade?: (client: DaemonClient, store: unknown) => { state: UpgradeState; start: () => void; dismiss: () => void };
  shellPlace?: (route: Route | null, repos: RepoRecord[] | null, workspaces: unknown[]) => ShellPlace | null;
  TerminalPanelProvider?: ComponentType<{ client: DaemonClient | null; here: ShellPlace | null; children?: ReactNode }>;
  TerminalPanel?: ComponentType<object>;
  /** The Terminal toggle of the sidebar's status line. */
  TerminalToggle?: ComponentType<object>;
  /** The session screen's parts that other areas fill: the checklist a resume may ask for, the bar's menus, the review sheet. */
  PreflightChecklist?: ComponentType<PreflightChecklistProps>;
  AgentMenu?: ComponentType<AgentMenuProps>;
  SessionMenu?: ComponentType<{ closeSession: CloseSessionAction }>;
  ReviewSheet?: ComponentType<ReviewSheetProps>;
  UsageProvider?: ComponentType<{ client: DaemonClient; children?: ReactNode }>;
  ProvidersProvider?: ComponentType<{ client: DaemonClient | null; children?: ReactNode }>;
  Onboarding?: ComponentType<{
    client: DaemonClient;
    providers: unknown[];
    openUrl: OpenUrl;
    pickFolder?: PickFolder;
    onDone: (route: Route) => void;
  }>;
  /** The onboarded flag and the readiness test the onboarding gate asks; the gate passes through without them. */
  onboarded?: {
    isOnboarded: () => boolean;
    markOnboarded: () => void;
    anyReady: (rows: unknown[]) => boolean;
  };
}

// Parts of a screen, fetched with the screen that holds them so that they are there when it first draws.
const AgentMenu = lazySlot(() => import("../actions").then((m) => m.AgentMenu));
const SessionMenu = lazySlot(() => import("../actions").then((m) => m.SessionMenu));
const ReviewSheet = lazySlot(() => import("../review").then((m) => m.SessionReviewSheet));
const PermissionsSection = lazySlot(() => import("../permissions/PermissionsSection").then((m) => m.PermissionsSection));
const ProvidersSection = lazySlot(() => import("../settings/providers/ProvidersSection").then((m) => m.ProvidersSection));
const OrgApprovalsPanel = lazySlot(() => import("../org/OrgApprovalsPanel").then((m) => m.OrgApprovalsPanel));
const StaffSection = lazySlot(() => import("../about/StaffSection").then((m) => m.StaffSection));
const AboutSection = lazySlot(() => import("../about/AboutSection").then((m) => m.AboutSection));

export const slots: Slots = {
  UsageProvider,
  ProvidersProvider,
  onboarded: { isOnboarded, markOnboarded, anyReady: (rows) => anyReady(rows as InstalledProvider[]) },
  PreflightChecklist,
  SessionScreen: lazySlot(
    () =>
      Promise.all([import("../sessions/SessionScreen"), AgentMenu.preload(), SessionMenu.preload(), ReviewSheet.preload()]).then(
        ([m]) => {
          markStep("session-code");
          return m.SessionScreen;
        },
      ),
    screenLoading("Session"),
  ),
  InboxScreen: lazySlot(() => import("../inbox/InboxScreen").then((m) => m.InboxScreen), screenLoading("Inbox")),
  NewSessionScreen: lazySlot(
    () => import("../newsession/NewSessionScreen").then((m) => m.NewSessionScreen),
    screenLoading("New session"),
  ),
  Onboarding: lazySlot(() => import("../onboarding/Onboarding").then((m) => m.Onboarding), screenLoading("Welcome")),
  shellPlace,
  TerminalPanelProvider,
  TerminalPanel,
  TerminalToggle,
  SettingsScreen: lazySlot(
    () =>
      Promise.all([
        import("../settings/SettingsScreen"),
        PermissionsSection.preload(),
        ProvidersSection.preload(),
        OrgApprovalsPanel.preload(),
        StaffSection.preload(),
        AboutSection.preload(),
      ]).then(([m]) => m.SettingsScreen),
    screenLoading("Settings"),
  ),
  PermissionsSection,
  EngineBanner,
  EngineUpgradeCard,
  useEngineUpgrade,
  Sidebar,
  AgentMenu,
  SessionMenu,
  ReviewSheet,
  AgentsScreen: lazySlot(() => import("../agents/AgentsScreen").then((m) => m.AgentsScreen), screenLoading("Agents")),
  KnowledgeScreen: lazySlot(
    () => import("../knowledge/KnowledgeScreen").then((m) => m.KnowledgeScreen),
    screenLoading("Knowledge"),
  ),
  AboutSection,
  StaffSection,
  AccountScreen: lazySlot(() => import("../account/AccountScreen").then((m) => m.AccountScreen), screenLoading("Account")),
  ProvidersSection,
  OrgApprovalsPanel,
};

inboxPlaces.AppUpdateCard = AppUpdateCard;
inboxPlaces.useCloudSignIn = useCloudSignIn;
inboxPlaces.CloudSignInStatus = CloudSignInStatus;
