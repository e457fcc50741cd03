#!/usr/bin/env python3
"""`make run` on a terminal, stopped with Ctrl-C as a user would: make ends with serve's status
(0), not as killed by the interrupt. The build step is skipped (-o build-release); serve is this
build's program on a state directory of the test's own.
    make_run_test.py SOURCE_DIR BUILD_DIR"""
import os, pty, select, sys, tempfile, time

source, build = sys.argv[1], sys.argv[2]


def read_until(fd, text, seconds):
    seen, deadline = b"", time.monotonic() + seconds
    while time.monotonic() < deadline and text not in seen:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
    return seen


with tempfile.TemporaryDirectory() as home:
    # A fresh state directory: serve's manager takes its default port, 127.0.0.1:9081.
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(source)
        os.environ.update(HOME=home, XDG_CONFIG_HOME="")
        os.execvp("make", ["make", "--no-print-directory", "-o", "build-release",
                           "RELEASE_DIR=" + os.path.relpath(build, source), "run"])
    started = read_until(fd, b"Tavrin relay manager:", 60)
    if b"Tavrin relay manager:" not in started:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        sys.exit("FAIL: serve did not start under make run:\n" + started.decode(errors="replace"))
    os.write(fd, b"\x03")  # the terminal's interrupt key: SIGINT to its foreground job
    rest = read_until(fd, b"\0", 20)
    deadline = time.monotonic() + 20
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            sys.exit("FAIL: make run did not end within 20 s of Ctrl-C")
        time.sleep(0.1)
    if os.WIFSIGNALED(status):
        sys.exit("FAIL: make run was killed by signal %d (a shell shows %d)\n%s"
                 % (os.WTERMSIG(status), 128 + os.WTERMSIG(status), rest.decode(errors="replace")))
    if os.WEXITSTATUS(status) != 0:
        sys.exit("FAIL: make run exited %d\n%s" % (os.WEXITSTATUS(status), rest.decode(errors="replace")))
print("make run ended with serve's status 0 after Ctrl-C")
