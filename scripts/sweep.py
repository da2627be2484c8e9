#!/usr/bin/env python3
"""rowdot-sweep from a checkout (scripts/sweep.sh runs it): the study tool
is the package study/sweep/; the programs are in the checkout's build/bin
by default. Options: --help."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "study"))
from sweep.main import entry  # noqa: E402 (the package is found through the line above)

if __name__ == "__main__":
    sys.exit(entry(sys.argv[1:], os.path.abspath(__file__)))
