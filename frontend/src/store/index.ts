export * from "./state";
export * from "./store";
export * from "./events";
export * from "./sync";
export * from "./job";
export * from "./sessions";
export { coalesce } from "./coalesce";
