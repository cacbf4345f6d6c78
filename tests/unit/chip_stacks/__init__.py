"""The tests of scripts/chip-stacks' modules, on small fixtures (the q47 image itself is checked by
scripts/test). The modules sit in scripts/chip_stacks/."""

import os
import sys

ROOT = os.environ.get("KELU_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
