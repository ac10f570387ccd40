export * from "./shell";
export { decodeBase64 } from "./base64";
export { relayFetch, relaySocket, relayClient, RELAY_BASE_URL, type StreamSocket } from "./relay";
export * from "./services";
export * from "./terminal";
export { configureDebugRelay, loadDebugRelay, relayLog } from "./relayLog";
