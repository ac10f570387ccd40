export { TerminalView, type TerminalViewProps, type ViewState } from "./TerminalView";
export { readPane, type PaneReader } from "./readPane";
export { keepExtended } from "./text";
export { configureDebugRelay, loadDebugRelay, relayLog } from "../bridge/relayLog";
export { TerminalPanel, TerminalPanelProvider, TerminalToggle, useTerminalPanel, type TerminalPanelValue } from "./TerminalPanel";
export { shellPlace, shortPath } from "./panelState";
