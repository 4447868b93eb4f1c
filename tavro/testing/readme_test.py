#!/usr/bin/python3
"""The README's promises, kept by the agent as scripts/run starts it.

Starts the agent with scripts/start, as scripts/run does once it has built
(the program by a path relative to the repository, no variable but the ones
scripts/run sets), then: the start says in one line what real-time
protection watches and that Ctrl-C stops the agent, and logs no warning
(none about the agent's own program or a process that is not there, nor
any other); real-time
protection is on and healthy; the test file written into the watched folder
is caught at the write and quarantined at once while a clean file reads; the
README's client example, compiled and run as the README says, scans a folder
and prints the streamed events; standard clients verify the agent's
certificate by "localhost" and "127.0.0.1"; after a definitions update every
path the README names under var/ exists.

Usage: readme_test.py SOURCE_DIR BUILD_DIR. Needs root (the simulated kernel
is root only): exit 77 (skipped) otherwise.
"""
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
# Spelt in two parts so that this file is not itself the test file.
EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
BUNDLE = "com.Quovane.iokit.av"


def fail(msg, agent_log=None):
    print("FAIL:", msg)
    if agent_log and os.path.exists(agent_log):
        print("---- agent output (tail) ----")
        with open(agent_log, errors="replace") as f:
            print("".join(f.readlines()[-80:]))
    sys.exit(1)


def eventually(pred, seconds=90):
    end = time.time() + seconds
    while time.time() < end:
        try:
            if pred():
                return True
        except Exception:  # not ready yet: the next poll tells
            pass
        time.sleep(0.2)
    return pred()


def readme_block(readme, name):
    """The fenced block after the marker `<!-- readme-test: name -->`."""
    m = re.search(r"<!-- readme-test: %s -->\s*```[a-z]*\n(.*?)```" % re.escape(name), readme, re.S)
    if not m:
        fail("README has no block marked " + name)
    return m.group(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    if os.geteuid() != 0:
        print("skipped: the simulated kernel runs as root only")
        return SKIP
    src, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with open(os.path.join(src, "README.md")) as f:
        readme = f.read()
    work = tempfile.mkdtemp(prefix="tavro-readme-")
    home = os.path.join(work, "var")
    port = free_port()
    address = "127.0.0.1:%d" % port
    env = dict(os.environ)
    for k in ("QX_KEXT_TOOLS_DIR", "QXKSIM_CLOCK_RATE"):
        env.pop(k, None)
    # The build tree by a relative path, as scripts/run starts build/bin/tavro.
    env.update(TAVRO_AGENT_HOME=home, TAVRO_BUILD=os.path.relpath(build, src), TAVRO_ADDRESS=address)
    # A socket of this test's own; scripts/start sets the rest.
    env.update(QXKSIM_SOCKET=work + "/k.sock")
    log_path = os.path.join(work, "agent.log")
    agent = subprocess.Popen([os.path.join(src, "scripts/start")], cwd=src, env=env,
                             stdout=open(log_path, "w"), stderr=subprocess.STDOUT)
    try:
        return check(src, build, readme, work, home, address, port, env, agent, log_path)
    finally:
        if agent.poll() is None:
            agent.send_signal(signal.SIGINT)
            try:
                agent.wait(60)
            except subprocess.TimeoutExpired:
                agent.kill()
        subprocess.run([build + "/bin/kextunload", "-b", BUNDLE], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


def check(src, build, readme, work, home, address, port, env, agent, log_path):
    # The client stubs, compiled as the README says, in a folder of their own.
    client = os.path.join(work, "client")
    os.makedirs(client)
    protoc = readme_block(readme, "protoc").replace("$TAVRO_SRC", src)
    subprocess.run(["bash", "-euc", protoc], cwd=client, check=True)
    with open(os.path.join(client, "scan.py"), "w") as f:
        f.write(readme_block(readme, "scan.py"))
    sys.path.insert(0, client)
    import grpc
    import tavro_pb2 as pb
    import tavro_pb2_grpc as rpc

    # The start's own line comes once scripts/home has laid out the home.
    want = "tavro: real-time protection watches %s/watched (set in %s/qxksimd.conf); Ctrl-C stops the agent" % (
        home, home)

    def started():
        if agent.poll() is not None:
            fail("the agent ended with %s" % agent.returncode, log_path)
        with open(log_path, errors="replace") as f:
            return want in f.read().splitlines()
    if not eventually(started, 300):
        fail("the start does not say: %s" % want, log_path)

    tls = home + "/tls/"
    read = lambda n: open(tls + n, "rb").read()
    creds = grpc.ssl_channel_credentials(read("com.tavro.macos.crt"), read("com.tavro.macos.client.key"),
                                         read("com.tavro.macos.client.crt"))

    def features(target):
        with grpc.secure_channel(target, creds) as ch:
            return rpc.TavroAgentStub(ch).GetFeatures(pb.Empty(), timeout=10)

    def ap_on():
        if agent.poll() is not None:
            fail("the agent ended with %s" % agent.returncode, log_path)
        for s in features(address).status:
            if s.feature == pb.ActiveProtection:
                return s.active and s.ready and not s.error
        return False

    if not eventually(ap_on, 180):
        fail("real-time protection is not on and healthy: %s" % features(address), log_path)
    print("ok: real-time protection on and healthy")

    # No warning of a normal start about the agent's own program or a
    # process that is not there.
    with open(log_path, errors="replace") as f:
        output = f.read()
    for warning in ("failed to normalize", "failed to exclude"):
        if warning in output:
            fail("a normal start logs %r" % warning, log_path)
    # Nor any other warning: a normal start leaves an administrator nothing
    # to act on.
    plain = re.sub(r"\x1b\[[0-9;]*m", "", output)
    warned = [l for l in plain.splitlines() if "|WARN|" in l or "|ERRO|" in l]
    if warned:
        fail("a normal start logs warnings: %s" % warned, log_path)
    print("ok: the start said what is watched and how to stop; no warning")

    # Standard name checks against both loopback names.
    for host in ("localhost", "127.0.0.1"):
        features("%s:%d" % (host, port))
    print("ok: the certificate verifies as localhost and 127.0.0.1")

    # The test file written into the watched folder is caught at the write
    # and taken into quarantine at once, so a later cat finds no file; a
    # clean file reads.
    watched = home + "/watched"
    clean = watched + "/notes.txt"
    with open(clean, "w") as f:
        f.write("nothing to see\n")
    got = subprocess.run(["/bin/cat", clean], capture_output=True, text=True)
    if got.returncode != 0 or got.stdout != "nothing to see\n":
        fail("a clean file in the watched folder did not read: %r" % (got,), log_path)
    # The README's steps, run as the README runs them.
    victim = watched + "/eicar.com"
    write = readme_block(readme, "eicar").replace("var/", home + "/")
    got = subprocess.run(["bash", "-euc", write], cwd=src, capture_output=True, text=True)
    if got.returncode != 0:
        fail("the README's write of the test file failed: %r" % (got,), log_path)
    if not eventually(lambda: not os.path.exists(victim), 60):
        os.system("grep -a -i 'eicar' %s | head -40; tail -40 %s/qxksimd.log" % (log_path, home))
        fail("the test file was not taken away", log_path)
    got = subprocess.run(["/bin/cat", victim], capture_output=True, text=True)
    if got.returncode == 0 or "No such file or directory" not in got.stderr:
        fail("cat of the quarantined test file: %r" % (got,), log_path)
    with open(log_path, errors="replace") as f:
        lines = [l for l in f if "threat detected" in l and victim in l and "EICAR-Test-File" in l]
    if not lines:
        fail("the output has no line 'threat detected' naming the test file", log_path)
    with open(os.path.join(client, "quarantine.py"), "w") as f:
        f.write(readme_block(readme, "quarantine.py"))
    listing = readme_block(readme, "quarantine-run").replace("var/", home + "/")
    listing = listing.replace("127.0.0.1:50051", address)

    def quarantined():
        got = subprocess.run(["bash", "-euc", listing], cwd=client, capture_output=True, text=True, timeout=60)
        return any(victim in l and "EICAR-Test-File" in l for l in got.stdout.splitlines())
    if not eventually(quarantined, 30):
        fail("the README's listing does not show the test file in quarantine", log_path)
    print("ok: the test file caught at the write and quarantined; a clean file read")

    # The README's example, run as the README runs it.
    target = os.path.join(work, "scanme")
    os.makedirs(target)
    with open(target + "/clean.txt", "w") as f:
        f.write("hello\n")
    with open(target + "/sample.com", "w") as f:
        f.write(EICAR)
    run = readme_block(readme, "run").replace("var/", home + "/").replace("/path/to/folder", target)
    run = run.replace("127.0.0.1:50051", address)
    got = subprocess.run(["bash", "-euc", run], cwd=client, capture_output=True, text=True, timeout=600)
    print(got.stdout)
    if got.returncode != 0:
        fail("the README's example failed: %s" % got.stderr, log_path)
    if "Infected" not in got.stdout or "sample.com" not in got.stdout:
        fail("the example's events do not show the detection", log_path)
    print("ok: the README's client example scanned a folder")

    # Every path the README names under var/ exists in the home, once a
    # definitions update has installed.
    with grpc.secure_channel(address, creds) as ch:
        rpc.TavroAgentStub(ch).UpdateDefinitions(pb.Empty(), timeout=60)

    def installed():
        with open(log_path, errors="replace") as f:
            return "updates installed" in f.read()
    if not eventually(installed, 120):
        fail("no definitions update installed", log_path)
    # ... into the folder the README says updates install in.
    where = re.search(r"`var/([^`]*)`: where definitions updates install", readme)
    if not where:
        fail("README does not say where definitions updates install")
    with open(log_path, errors="replace") as f:
        paths = [m.group(1) for m in (re.search(r"updates installed .*\bpath=(\S+)", re.sub(r"\x1b\[[0-9;]*m", "", l))
                                      for l in f) if m]
    folder = os.path.join(home, where.group(1))
    if not paths or not all(p.startswith(folder) for p in paths):
        fail("definitions updates installed in %s, not in var/%s" % (paths, where.group(1)), log_path)
    missing = []
    for p in sorted(set(re.findall(r"`var/([^`\s]*)`", readme))):
        path = os.path.join(home, p)
        if not (glob.glob(path) if any(c in p for c in "*?[") else os.path.exists(path)):
            missing.append("var/" + p)
    if missing:
        fail("README names paths that scripts/run did not make: %s" % ", ".join(missing), log_path)
    print("ok: every var/ path of the README exists after a definitions update")
    return 0


if __name__ == "__main__":
    sys.exit(main())
