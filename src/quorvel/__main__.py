"""`python -m quorvel`: the command line."""

import sys

from quorvel.cli import main

sys.exit(main())
