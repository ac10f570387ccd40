export { TerminalView, readPane } from "./lazy";
export type { TerminalViewProps, ViewState } from "./TerminalView";
export type { PaneReader } from "./readPane";
export { keepExtended } from "./text";
export { configureDebugRelay, loadDebugRelay, relayLog } from "../bridge/relayLog";
export { TerminalPanel, TerminalPanelProvider, TerminalToggle, useTerminalPanel, type TerminalPanelValue } from "./TerminalPanel";
export { shellPlace, shortPath } from "./panelState";
