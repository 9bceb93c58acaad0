#!/usr/bin/env python3
"""make run's commands: it builds the daemon's target alone (the portal is
compiled into it; no tests, no benchmarks), and on the daemon's command line
the portal's origin follows the address the daemon listens on, unless ARGS
names an origin of its own.

Runs `make -n run` (which prints the commands and starts nothing) in the
source tree for each case and reads the build's and the daemon's lines.

  make_run_test.py <source dir>
"""
import os
import subprocess
import sys

CASES = [
    # (ARGS, VIGILNEST_LISTEN, the origin wanted, or None for no --portal-origin added)
    ("", None, "http://127.0.0.1:8391"),
    ("--listen 127.0.0.1:9000", None, "http://127.0.0.1:9000"),
    ("--data-dir /tmp/x --listen=127.0.0.1:9001", None, "http://127.0.0.1:9001"),
    ("-listen 127.0.0.1:9002", None, "http://127.0.0.1:9002"),
    ("--listen 0.0.0.0:9003", None, "http://127.0.0.1:9003"),
    ("--listen :9004", None, "http://127.0.0.1:9004"),
    ("", "127.0.0.1:9005", "http://127.0.0.1:9005"),
    ("--listen 127.0.0.1:9006", "127.0.0.1:9005", "http://127.0.0.1:9006"),
    ("--listen 127.0.0.1:9007 --portal-origin https://status.example", None, None),
]


def run_commands(source, args, listen_env):
    env = dict(os.environ)
    env.pop("VIGILNEST_LISTEN", None)
    env.pop("MAKEFLAGS", None)
    if listen_env is not None:
        env["VIGILNEST_LISTEN"] = listen_env
    return subprocess.run(
        ["make", "-n", "-s", "-C", source, "run", f"ARGS={args}"],
        env=env, capture_output=True, text=True, check=True,
    ).stdout


def daemon_line(source, args, listen_env):
    out = run_commands(source, args, listen_env)
    lines = [l for l in out.splitlines() if "src/cmd/vigilnest/vigilnest " in l]
    if len(lines) != 1:
        raise AssertionError(f"ARGS={args!r}: no single daemon line in:\n{out}")
    return lines[0].split()


def built_targets(source):
    """The targets of every `cmake --build` line of make run, in order."""
    targets = []
    for line in run_commands(source, "", None).splitlines():
        words = line.split()
        if words[:2] != ["cmake", "--build"]:
            continue
        if "--target" not in words:
            targets.append("<every default target>")
            continue
        targets.extend(words[words.index("--target") + 1:])
    return targets


def main():
    source = sys.argv[1]
    failed = 0
    targets = built_targets(source)
    if targets != ["vigilnest"]:
        failed += 1
        print(f"FAIL make run builds {targets}, want the daemon alone: ['vigilnest']")
    else:
        print("ok   make run builds the daemon alone")
    for args, listen_env, want in CASES:
        words = daemon_line(source, args, listen_env)
        origins = [words[i + 1] for i, w in enumerate(words[:-1]) if w == "--portal-origin"]
        if want is None:
            ok = origins == ["https://status.example"]
        else:
            ok = origins == [want]
        if not ok:
            failed += 1
            print(f"FAIL ARGS={args!r} VIGILNEST_LISTEN={listen_env!r}: origins {origins}, want {want}: {' '.join(words)}")
        else:
            print(f"ok   ARGS={args!r} VIGILNEST_LISTEN={listen_env!r}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
