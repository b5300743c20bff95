"""A call run in a child interpreter whose address space is capped, so that a request the library
should refuse before allocating cannot page the test machine to a halt when it is not refused.
Pair with helpers.sanitizer.needs_address_space_limit."""

import subprocess
import sys
import textwrap

PRELUDE = """
import resource
resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
import threading
import numpy as np
import _descriptor_cpp as dc
"""


def run_capped(*parts, limit=3 << 30, timeout=60):
    """Runs the blocks of statements `parts` (each dedented on its own; they print what the test
    compares) under an address-space limit of `limit` bytes; returns the child's stdout,
    stripped. The child's stderr is kept in the assertion message of a child that failed."""
    script = PRELUDE.format(limit=limit) + "\n".join(textwrap.dedent(part) for part in parts)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def capture_error(call):
    """Statements that run `call` (source text) and print `ErrorType: message`, or `ok`."""
    return textwrap.dedent(f"""
        try:
            {call}
            print("ok")
        except Exception as error:
            print(f"{{type(error).__name__}}: {{error}}")
        """)
