"""What the command-line test scripts share: failures gathered, not stopped at, and runs
of vantrel with their status checked."""

import subprocess

VANTREL = "vantrel"  # the script sets the binary it tests
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def run(*args, expect=0):
    p = subprocess.run([VANTREL, *args], capture_output=True, text=True)
    check(p.returncode == expect, f"vantrel {' '.join(args)}: status {p.returncode}, expected {expect}\n{p.stderr}")
    return p
