import { useEffect, useState } from "react";
import mark from "./assets/velmora-mark.svg";
import { inApp, invoke } from "./bridge/shell";

export function App() {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    if (!inApp()) return;
    invoke<{ version: string }>("about_read", {})
      .then((about) => setVersion(about.version))
      .catch(() => setVersion(null));
  }, []);
  return (
    <main className="starting">
      <img src={mark} alt="" width={48} height={48} />
      <h1>velmora</h1>
      <p className="muted">Starting…{version ? ` (app ${version})` : ""}</p>
    </main>
  );
}
