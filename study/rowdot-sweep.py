"""rowdot-sweep as built and installed: cmake/study_install.cmake packs the
sweep package and this file, as its __main__.py, into one zip archive that
Python runs, behind a first line naming the interpreter. The archive is the
script: the programs are beside it, and a copy runs wherever it is put."""
import os
import sys

from sweep.main import entry

if __name__ == "__main__":
    sys.exit(entry(sys.argv[1:], os.path.dirname(os.path.abspath(__file__))))
