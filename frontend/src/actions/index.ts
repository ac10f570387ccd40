export { AgentMenu, SessionMenu, ActionsMenu, type AgentMenuProps, type CloseSessionAction } from "./AgentMenu";
export * from "./labels";
