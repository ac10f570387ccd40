export * from "./glob";
export * from "./vocabulary";
export * from "./targets";
