export * from "./client";
export * from "./errors";
export * from "./context";
export { routeTable, fillPath, type RouteName, type RouteDef, type HttpMethod } from "./routes";
export { relayClient, RELAY_BASE_URL } from "../bridge/relay";
export { ErrorText } from "./ErrorText";
