// Stand-in page: shows the window and the program's version.
const bridge = window.__PELLAX__;
if (bridge) {
  bridge.invoke("show_main_window", {}).catch((e) => console.warn("show_main_window failed", e));
  bridge.invoke("app_version", {}).then((v) => {
    document.getElementById("version").textContent = String(v);
  }, (e) => console.warn("app_version failed", e));
}
