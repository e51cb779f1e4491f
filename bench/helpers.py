"""What the benchmark programs share: their messages, free loopback ports
and the children of a process. bench.py and scale.py import it; bench/run
asks it for its ports:

    python3 bench/helpers.py free-ports COUNT    COUNT distinct ports, one a line
"""

import socket
import sys


def say(program, text):
    """One line on standard error, prefixed with the program's name."""
    print(f"{program}: {text}", file=sys.stderr, flush=True)


def free_ports(count):
    """COUNT distinct loopback TCP ports that nothing listens on: the
    kernel picks each while all of them are held, so none comes twice."""
    held = []
    try:
        for _ in range(count):
            s = socket.socket()
            held.append(s)
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


def free_port():
    return free_ports(1)[0]


def children(pid):
    """The process ids of pid's children (none when it has gone)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as text:
            return [int(p) for p in text.read().split()]
    except OSError:
        return []


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "free-ports" and sys.argv[2].isdigit():
        print("\n".join(str(port) for port in free_ports(int(sys.argv[2]))))
    else:
        say("helpers", "usage: helpers.py free-ports COUNT")
        sys.exit(2)
