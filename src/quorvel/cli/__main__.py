"""`python -m quorvel.cli`: the command line."""

import sys

from quorvel.cli import main

sys.exit(main())
