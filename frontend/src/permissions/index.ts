export * from "./glob";
export * from "./vocabulary";
export * from "./targets";
export * from "./asks";
export { AllowMenu, type AllowMenuItem, type AllowMenuProps } from "./AllowMenu";
export { PermissionCard, anchorId, type PermissionCardProps } from "./PermissionCard";
export { AskCard } from "./AskCard";
export { HeldAsks } from "./HeldAsks";
