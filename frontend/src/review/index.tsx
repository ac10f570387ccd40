import type { ReviewSheetProps as SlotProps } from "../routes/slots";
import { openUrl } from "../frame/links";
import { ReviewSheet } from "./ReviewSheet";
import { useReadiness } from "../goal";
import { useStore } from "../store";

export { ReviewSheet } from "./ReviewSheet";

/** The review sheet as the session screen opens it from the route, with the session's own readiness. */
export function SessionReviewSheet(props: SlotProps) {
  const readiness = useReadiness(props.client, props.root, useStore());
  return <ReviewSheet {...props} readiness={readiness} openUrl={openUrl} />;
}
