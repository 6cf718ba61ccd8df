"""The chart comes back by itself: the program started while its page cannot be reached, the page lost
while it runs, and the try-again button. Run by run.py."""

import os
import time

import desktop
from fixture import MANIFEST_PATH, Server
from world import HERE, ProgramTest, manual_start, wait_until

RELOADING_PAGE = os.path.join(HERE, "reloading_page.html")
UNREACHABLE = ["暂时无法连接到图表", "Orbelune 正在自动重试，网络恢复后图表会自动显示。", "立即重试"]


class Offline(ProgramTest):
    impostor = None

    def tearDown(self):
        super().tearDown()
        if self.impostor:
            self.impostor.stop()
        if not self.pages.running():
            self.pages.start()

    def shows_the_unreachable_page(self, reason="服务器拒绝了连接"):
        texts = wait_until(lambda: (lambda t: t if t[:3] == UNREACHABLE else None)(desktop.page_texts(self.proc.pid)),
                           timeout=30)
        self.assertIsNotNone(texts, f"not the unreachable page: {desktop.page_texts(self.proc.pid)}")
        self.assertEqual(texts, UNREACHABLE + [reason])
        self.assertFalse(any("Could not" in t or "connect" in t.lower() for t in texts), "the engine's own text")

    def chart_loads(self, timeout):
        return wait_until(lambda: next((r for r in self.pages.requests() if r["path"].startswith("/chart")), None),
                          timeout=timeout)

    @manual_start
    def test_started_offline_it_shows_its_own_page_and_the_chart_once_it_can(self):
        self.pages.stop()
        self.launch()
        self.shows_the_unreachable_page()
        # The silent check does not wait for the page.
        self.assertIsNotNone(self.first_request(MANIFEST_PATH))
        self.pages.start()
        # Within the back-off, without anything done: the chart, with its scripts and bridge.
        self.assertIsNotNone(self.chart_loads(timeout=30), "the chart was not requested again")
        reports = wait_until(lambda: self.pages.reports().get("loaded"), timeout=30)
        self.assertEqual(reports, {"isKorvanta": True, "hasInvoke": True})

    @manual_start
    def test_a_page_lost_while_running_comes_back_by_itself(self):
        self.server.route(MANIFEST_PATH, status=204)
        self.pages.route("/chart", body_file=RELOADING_PAGE, headers={"Content-Type": "text/html; charset=utf-8"})
        self.launch()
        self.assertTrue(wait_until(lambda: self.pages.reports()), "the chart never loaded")
        self.pages.stop()
        self.shows_the_unreachable_page()
        loads_before = len(self.pages.reports())
        self.pages.start()
        self.assertTrue(wait_until(lambda: len(self.pages.reports()) > loads_before, timeout=30),
                        "the chart did not come back")
        latest = self.pages.reports()[max(self.pages.reports())]
        self.assertEqual(latest, {"isKorvanta": True})
        self.assertIsNone(self.proc.poll())

    @manual_start
    def test_try_again_loads_at_once(self):
        self.pages.stop()
        self.launch()
        self.shows_the_unreachable_page()
        # Failures at about 0, 3 and 9 s: the next try of its own is 12 s away.
        time.sleep(10)
        self.pages.start()
        self.assertTrue(desktop.press_in_page(self.proc.pid, "立即重试"))
        self.assertIsNotNone(self.chart_loads(timeout=5), "try again did not load the chart")

    @manual_start
    def test_a_certificate_that_does_not_verify_is_retried_but_never_accepted(self):
        # The page's address answered by a server whose certificate comes from a CA nobody trusts.
        self.pages.stop()
        impostor = self.impostor = Server(self.world.source, self.world.work, "pages-impostor", port=self.pages.port)
        impostor.route("/chart", body="<p>not the chart</p>", headers={"Content-Type": "text/html"})
        self.launch()
        self.shows_the_unreachable_page("安全连接验证失败")
        time.sleep(10)  # several tries of its own
        self.assertEqual(desktop.page_texts(self.proc.pid), UNREACHABLE + ["安全连接验证失败"])
        impostor.stop()
        self.pages.start()
        self.assertIsNotNone(self.chart_loads(timeout=30))
