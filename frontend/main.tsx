import "./index.css";
import { startPage } from "./app/startPage";

startPage(document.getElementById("root")!);
