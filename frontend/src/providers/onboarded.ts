// Set once a user has had a provider ready; from then on the onboarding gate no longer asks.
const KEY = "velmora.onboarded";

export function isOnboarded(): boolean {
  try {
    return window.localStorage.getItem(KEY) === "1";
  } catch {
    return false;
  }
}

export function markOnboarded(): void {
  try {
    window.localStorage.setItem(KEY, "1");
  } catch {
    // without storage the gate simply asks again next time
  }
}
