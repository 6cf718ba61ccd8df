"""The chart comes back by itself: the program started while its page cannot be reached, the page lost
while it runs, and the try-again button. Run by run.py."""

import os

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
        texts = wait_until(lambda: (lambda t: t if t[:3] == UNREACHABLE else None)(desktop.page_texts(self.proc.pid)))
        self.assertIsNotNone(texts, f"not the unreachable page: {desktop.page_texts(self.proc.pid)}")
        self.assertEqual(texts, UNREACHABLE + [reason])
        self.assertFalse(any("Could not" in t or "connect" in t.lower() for t in texts), "the engine's own text")

    def chart_loads(self):
        return wait_until(lambda: next((r for r in self.pages.requests() if r["path"].startswith("/chart")), None))

    @manual_start
    def test_started_offline_it_shows_its_own_page_and_the_chart_once_it_can(self):
        self.pages.stop()
        self.launch()
        self.shows_the_unreachable_page()
        # The silent check does not wait for the page.
        self.assertIsNotNone(self.first_request(MANIFEST_PATH))
        self.pages.start()
        # At the next try of its own (the back-off is at most a minute), without anything done: the chart,
        # with its scripts and bridge.
        self.assertIsNotNone(self.chart_loads(), "the chart was not requested again")
        reports = wait_until(lambda: self.pages.reports().get("loaded"))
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
        self.assertTrue(wait_until(lambda: len(self.pages.reports()) > loads_before),
                        "the chart did not come back")
        latest = self.pages.reports()[max(self.pages.reports())]
        self.assertEqual(latest, {"isKorvanta": True})
        self.assertIsNone(self.proc.poll())

    @manual_start
    def test_try_again_loads_the_chart(self):
        self.pages.stop()
        self.launch()
        self.shows_the_unreachable_page()
        self.pages.start()
        # Whether the button or a try of its own comes first cannot be told from outside without a clock;
        # what a person sees is the chart.
        self.assertTrue(desktop.press_in_page(self.proc.pid, "立即重试"))
        self.assertIsNotNone(self.chart_loads(), "try again did not load the chart")

    @manual_start
    def test_a_certificate_that_does_not_verify_is_retried_but_never_accepted(self):
        # The page's address answered by a server whose certificate comes from a CA nobody trusts.
        self.pages.stop()
        impostor = self.impostor = Server(self.world.source, self.world.work, "pages-impostor", port=self.pages.port)
        impostor.route("/chart", body="<p>not the chart</p>", headers={"Content-Type": "text/html"})
        self.launch()
        self.shows_the_unreachable_page("安全连接验证失败")
        # Several tries of its own, each ended by the client's check of the certificate, and the page of its
        # own after each: never the impostor's page, never the engine's text.
        expected = tuple(UNREACHABLE + ["安全连接验证失败"])
        shown = set()

        def tried_again():
            shown.add(tuple(desktop.page_texts(self.proc.pid)))
            return len([r for r in impostor.requests() if r.get("tls_error")]) >= 4

        self.assertTrue(wait_until(tried_again, step=0.05), f"not tried again: {impostor.requests()}")
        # Between two of its pages the window is blank, or its page half laid out, for a moment; it never
        # shows anything else.
        self.assertEqual({texts for texts in shown if texts != expected[:len(texts)]}, set())
        self.assertTrue(wait_until(lambda: tuple(desktop.page_texts(self.proc.pid)) == expected))
        self.assertFalse([r for r in impostor.requests() if r["path"]], "the impostor was asked for a page")
        impostor.stop()
        self.pages.start()
        self.assertIsNotNone(self.chart_loads())
