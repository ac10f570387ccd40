// Target patterns come from the engine and from rules the engine learned from the user's answers, so they
// are outside input: they are matched here by a small matcher that never builds a regular expression and
// whose time is bounded by text length × pattern length, however many stars a pattern holds.

type Token =
  | { t: "star" }
  | { t: "any" }
  | { t: "char"; c: string }
  | { t: "set"; negated: boolean; ranges: [string, string][] };

// A bracket expression in the manner of the engine's own matcher: "[abc]", "[a-z]", "[!abc]"; a "]"
// right after the opening (or after "!") is a member. Without a closing "]" the "[" is a plain character.
function readSet(chars: string[], at: number): { token: Token; next: number } | null {
  let i = at + 1;
  let negated = false;
  if (chars[i] === "!") {
    negated = true;
    i++;
  }
  const start = i;
  const ranges: [string, string][] = [];
  while (i < chars.length && (chars[i] !== "]" || i === start)) {
    const c = chars[i];
    if (chars[i + 1] === "-" && i + 2 < chars.length && chars[i + 2] !== "]") {
      ranges.push([c, chars[i + 2]]);
      i += 3;
    } else {
      ranges.push([c, c]);
      i++;
    }
  }
  if (i >= chars.length) return null;
  return { token: { t: "set", negated, ranges }, next: i + 1 };
}

function tokenize(pattern: string): Token[] {
  const chars = Array.from(pattern);
  const tokens: Token[] = [];
  let i = 0;
  while (i < chars.length) {
    const c = chars[i];
    if (c === "*") {
      if (tokens[tokens.length - 1]?.t !== "star") tokens.push({ t: "star" });
      i++;
    } else if (c === "?") {
      tokens.push({ t: "any" });
      i++;
    } else if (c === "[") {
      const set = readSet(chars, i);
      if (set) {
        tokens.push(set.token);
        i = set.next;
      } else {
        tokens.push({ t: "char", c });
        i++;
      }
    } else {
      tokens.push({ t: "char", c });
      i++;
    }
  }
  return tokens;
}

function fits(token: Token, c: string): boolean {
  switch (token.t) {
    case "any":
      return true;
    case "char":
      return token.c === c;
    case "set": {
      const inside = token.ranges.some(([lo, hi]) => c >= lo && c <= hi);
      return inside !== token.negated;
    }
    default:
      return false;
  }
}

/** Whether the whole text matches the pattern: "*" any run (across "/" too), "?" one character,
 *  "[…]" one character of a set or range, everything else itself; case-sensitive. */
export function globMatch(pattern: string, text: string): boolean {
  const tokens = tokenize(pattern);
  const chars = Array.from(text);
  let p = 0;
  let s = 0;
  // The latest star and where its run would end next: an earlier star never needs to take more,
  // because the latest one can absorb whatever the earlier one would have.
  let star = -1;
  let resume = 0;
  while (s < chars.length) {
    const token = tokens[p];
    if (token && token.t !== "star" && fits(token, chars[s])) {
      p++;
      s++;
    } else if (token && token.t === "star") {
      star = p;
      resume = s;
      p++;
    } else if (star >= 0) {
      p = star + 1;
      resume++;
      s = resume;
    } else {
      return false;
    }
  }
  while (tokens[p]?.t === "star") p++;
  return p === tokens.length;
}
