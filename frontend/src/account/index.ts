export { AccountScreen } from "./AccountScreen";
export { useCloudSignIn, CloudSignInStatus } from "./CloudSignIn";
export { formatDollars, formatTokens } from "./format";
