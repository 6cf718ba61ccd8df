#!/usr/bin/python3
"""The test desktop's X server: it never resets while a test runs.

An X server resets by default when its last client leaves, and a program that connects during the reset
cannot open the display: a launcher that ends right after starting a program did that to the program it
started, now and then, on a busy machine. A reset also clears the root window's properties, which makes it
visible without a race: a client sets one and leaves as the last client; the property must still be there.
"""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import Xvfb  # noqa: E402


class TestDisplay(unittest.TestCase):
    def test_the_last_client_leaving_does_not_reset_the_server(self):
        screen = Xvfb()
        try:
            env = dict(os.environ, DISPLAY=screen.display)
            subprocess.run(["xprop", "-root", "-f", "KORVANTA_MARK", "8s", "-set", "KORVANTA_MARK", "kept"],
                           env=env, check=True, timeout=120)
            seen = subprocess.run(["xprop", "-root", "KORVANTA_MARK"], env=env, capture_output=True, text=True,
                                  timeout=120)
            self.assertIn('"kept"', seen.stdout, screen.state())
        finally:
            screen.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
