export * from "./catalogue";
export * from "./onboarded";
export * from "./usage";
export * from "./terminalText";
export { useInstalls, type Installs } from "./installs";
export { ProvidersProvider, useProviders, type ProvidersValue } from "./ProvidersContext";
export { UsageProvider, useUsage, type UsageValue } from "./UsageContext";
