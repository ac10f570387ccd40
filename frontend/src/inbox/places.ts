// Parts of the inbox that other areas provide: the application's update card and the cloud sign-in.
// Each area sets its entry once, before the page first renders; the inbox leaves out what is not set
// (and does not count an update it cannot show).

import type { ComponentType } from "react";
import type { AppUpdates } from "../bridge/services";
import type { AppUpdateItem } from "../model/updates";
import type { OpenUrl } from "../routes/slots";
import type { Job } from "../store/job";

export interface InboxPlaces {
  AppUpdateCard?: ComponentType<{ item: AppUpdateItem; appUpdates: AppUpdates; openUrl: OpenUrl }>;
  /** A hook: called on every render of a cloud sign-in card, so it must stay the same for the page's life. */
  useCloudSignIn?: () => { job: Job | null; busy: boolean; start: () => void };
  CloudSignInStatus?: ComponentType<{ job: Job | null; compact?: boolean }>;
}

export const inboxPlaces: InboxPlaces = {};
