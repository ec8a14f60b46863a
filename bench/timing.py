"""What the whole-process benchmarks share: one run of a command, timed."""
import os
import time


def timed(args, env):
    """Milliseconds one run of args takes, its output discarded. posix_spawn
    rather than subprocess, whose own cost would blur a command of a few
    milliseconds."""
    t = time.perf_counter()
    pid = os.posix_spawnp(args[0], args, env, file_actions=[
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - t
    if status != 0:
        raise RuntimeError("%s failed: %d" % (args, status))
    return elapsed * 1000
