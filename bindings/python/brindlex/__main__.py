"""Command-line entry point: `brindlex ...` and `python -m brindlex ...`."""

import json
import sys
import tempfile

from . import Workspace


def main(argv=None):
    # Until the full command-line tool lands: create a workspace in a temporary directory and show
    # its status.
    with tempfile.TemporaryDirectory() as root:
        ws = Workspace.init(root)
        print(json.dumps(ws.status(), indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
