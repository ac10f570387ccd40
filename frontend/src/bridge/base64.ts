import { toUint8Array } from "js-base64";

/** Standard Base64 with "=" padding (as the native side writes binary payloads) into bytes. */
export function decodeBase64(text: string): Uint8Array {
  return toUint8Array(text);
}
