"""The program behind a proxy, as people in offices and hotels have it: a real proxy (tinyproxy) on loopback,
named only in the desktop's settings (GNOME's, through GSettings) or only in the environment. The chart, the
update check and the download all go through it, so the web view and the updater agree on the proxy; a proxy
that wants a password the desktop did not give is named in the failure. Run by run.py."""

import os

from fixture import Proxy, plist_version, processes_of
from world import ProgramTest, manual_start, wait_until

# Variables that would otherwise name a proxy of the machine's own.
PROXY_VARIABLES = ["http_proxy", "https_proxy", "all_proxy", "no_proxy",
                   "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"]


class BehindAProxy(ProgramTest):
    def start_behind(self, proxy, desktop_settings, pac=False):
        environment = {name: None for name in PROXY_VARIABLES}
        if desktop_settings:
            # GNOME's proxy settings, through GSettings' key-file back end in the test's own folder. The
            # schema's default exceptions include loopback, where every server of the test lives.
            settings = os.path.join(self.home, ".config", "glib-2.0", "settings")
            os.makedirs(settings, exist_ok=True)
            with open(os.path.join(settings, "keyfile"), "w") as f:
                if pac:
                    # An automatic configuration script, run by glib-pacrunner on the session bus.
                    script = os.path.join(self.home, "proxy.pac")
                    with open(script, "w") as s:
                        s.write('function FindProxyForURL(url, host) {\n'
                                f'  return host == "127.0.0.1" ? "PROXY 127.0.0.1:{proxy.port}" : "DIRECT";\n}}\n')
                    f.write(f"[system/proxy]\nmode='auto'\nautoconfig-url='file://{script}'\nignore-hosts=@as []\n")
                else:
                    f.write("[system/proxy]\nmode='manual'\nignore-hosts=@as []\n\n"
                            f"[system/proxy/https]\nhost='127.0.0.1'\nport={proxy.port}\n")
            environment.update(XDG_CURRENT_DESKTOP="GNOME", GSETTINGS_BACKEND="keyfile")
        else:
            environment.update(XDG_CURRENT_DESKTOP=None, GSETTINGS_BACKEND="memory", https_proxy=proxy.url)
        self.launch(**environment)

    def updates_through_the_proxy(self, desktop_settings):
        proxy = Proxy(self.world.work)
        self.addCleanup(proxy.stop)
        self.start_behind(proxy, desktop_settings)
        pages, updates = f"127.0.0.1:{self.pages.port}", f"127.0.0.1:{self.server.port}"

        self.offer()
        tunnels = proxy.connects()
        self.assertIn(pages, tunnels, "the chart did not go through the proxy")
        self.assertEqual(tunnels.count(updates), 1, "the check did not go through the proxy")
        self.answer_yes_with_the_keyboard()
        self.assertEqual(self.proc.wait(timeout=60), 0)
        # Counted as the old version ends, before the new one's own check (a resumed download may add one).
        self.assertGreaterEqual(proxy.connects().count(updates), 2, "the download did not go through the proxy")
        self.assertTrue(wait_until(lambda: processes_of(self.executable), timeout=30), "the new version did not start")
        self.assertEqual(plist_version(self.bundle), "0.2.2")

    @manual_start
    def test_the_desktops_proxy_carries_the_chart_the_check_and_the_download(self):
        self.updates_through_the_proxy(desktop_settings=True)

    @manual_start
    def test_the_environments_proxy_carries_the_chart_the_check_and_the_download(self):
        self.updates_through_the_proxy(desktop_settings=False)

    @manual_start
    def test_the_desktops_pac_file_sends_the_chart_and_the_check_through_its_proxy(self):
        proxy = Proxy(self.world.work, "pac-proxy")
        self.addCleanup(proxy.stop)
        self.start_behind(proxy, desktop_settings=True, pac=True)
        self.offer()
        tunnels = proxy.connects()
        self.assertIn(f"127.0.0.1:{self.pages.port}", tunnels, "the chart did not go through the proxy")
        self.assertIn(f"127.0.0.1:{self.server.port}", tunnels, "the check did not go through the proxy")

    @manual_start
    def test_a_proxy_that_wants_a_password_is_named_in_the_failure(self):
        proxy = Proxy(self.world.work, "password-proxy", basic_auth=("korvanta", "s3cret"))
        self.addCleanup(proxy.stop)
        self.start_behind(proxy, desktop_settings=True)
        self.manual_check_fails_with(f"The proxy {proxy.url} asks for a user name and password "
                                     "(407 Proxy Authentication Required)")
