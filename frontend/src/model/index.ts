export * from "./tree";
export * from "./marks";
export * from "./ages";
export * from "./updates";
export * from "./resume";
