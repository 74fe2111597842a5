import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from loopback import LoopbackServer  # noqa: E402

# The engine's reachability check pings these when a name does not resolve: loopback only.
os.environ.setdefault("TAVRE_PING_PRIMARY", "127.0.0.1")
os.environ.setdefault("TAVRE_PING_SECONDARY", "127.0.0.2")
for name in ("no_proxy", "NO_PROXY"):
    os.environ[name] = "127.0.0.1,localhost,::1"


@pytest.fixture
def server():
    s = LoopbackServer()
    yield s
    s.close()
