#!/usr/bin/python3
"""The demo: Korvanta 0.2.1 shows a chart page served over HTTPS on loopback, finds 0.2.2 (released with
the maker's tooling and signed with a minisign key made for the demo), installs it and restarts into it.
The chart page draws with the charting library that scripts/fetch-chart-library.sh fetches into
build-demo/chart-library/.

With a display (DISPLAY set) the program is yours to use; the demo ends when you close its window.
Without one it runs under Xvfb, answers the offer itself and saves screenshots into build-demo/.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import desktop  # noqa: E402
from fixture import Release, Server, processes_of, serve_chart_library  # noqa: E402

WORK = os.path.join(ROOT, "build-demo")


def main():
    os.makedirs(WORK, exist_ok=True)
    server = Server(ROOT, WORK)
    print(f"update server and chart page on {server.base}")
    print("building Korvanta 0.2.1 and 0.2.2 and releasing 0.2.2 ...")
    release = Release(ROOT, WORK, server, notes="新增：K 线图缩放更顺滑。")
    release.serve(server, os.path.join(ROOT, "tests", "e2e", "demo_page.html"))
    serve_chart_library(server, ROOT, os.path.join(WORK, "chart-library"))
    apps = os.path.join(WORK, "Applications")
    shutil.rmtree(apps, ignore_errors=True)
    os.makedirs(apps)
    bundle = os.path.join(apps, "Korvanta.app")
    subprocess.run(["cp", "-a", release.bundles["0.2.1"], bundle], check=True)
    executable = os.path.join(bundle, "Contents", "MacOS", "korvanta")

    headless = not os.environ.get("DISPLAY")
    screen = desktop.Desktop() if headless else None
    env = screen.env if screen else dict(os.environ)
    print(f"starting {bundle} (0.2.1)")
    app = subprocess.Popen([executable], env=env, cwd=apps)
    try:
        if not headless:
            print("The update offer appears about 5 seconds after the window. Close the window to end the demo.")
            while app.poll() is None or processes_of(executable):
                time.sleep(1)
            return 0
        offer = desktop.wait_for_dialog(app.pid, "Orbelune更新", timeout=60)
        screen.screenshot(os.path.join(WORK, "demo-1-offer.png"))
        if offer is None:
            print("no update offer appeared")
            return 1
        print("offer shown:", offer["labels"][1].replace("\n", " / "))
        desktop.press(offer, "Yes")
        status = app.wait(timeout=120)
        print(f"0.2.1 ended with status {status}; waiting for 0.2.2 ...")
        deadline = time.time() + 60
        while not processes_of(executable) and time.time() < deadline:
            time.sleep(0.5)
        time.sleep(4)
        screen.screenshot(os.path.join(WORK, "demo-2-updated.png"))
        with open(os.path.join(bundle, "Contents", "Info.plist")) as f:
            print("installed bundle version:", "0.2.2" if "<string>0.2.2</string>" in f.read() else "unchanged")
        print(f"screenshots: {WORK}/demo-1-offer.png, {WORK}/demo-2-updated.png")
        return 0
    finally:
        for pid in processes_of(executable):
            os.kill(pid, 9)
        if app.poll() is None:
            app.kill()
        if screen:
            screen.stop()
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
