"""Runs the message store benchmark program (it needs the display)."""
import os
import subprocess
import sys

sys.exit(subprocess.call([os.path.join(os.environ.get("TAMSEL_BUILD_ROOT", "build-release"),
                                       "bench", "store-bench")]))
