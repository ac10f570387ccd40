import { createRoot } from "react-dom/client";
import "./styles.css";
import { bootstrap } from "./App";

createRoot(document.getElementById("root")!).render(bootstrap());
