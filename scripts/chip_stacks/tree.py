"""The source tree the script reads: where it is, its paths, and the constants its sources define."""

import os
import re
import subprocess


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def rel_path(path, build):
    full = os.path.normpath(os.path.join(build, path) if not os.path.isabs(path) else path)
    return os.path.relpath(full, ROOT)


def source_constant(token):
    """A size constant's value from its #define or constexpr in the tree."""
    for d in ("applications", "lib", "core_libs", "targets"):
        r = subprocess.run(["grep", "-rhoE", r"(#define\s+%s\s+[0-9]+|%s\s*=\s*[0-9]+)" % (token, token),
                            os.path.join(ROOT, d)], capture_output=True, text=True)
        for line in r.stdout.splitlines():
            return int(re.findall(r"[0-9]+", line)[-1])
    return None
