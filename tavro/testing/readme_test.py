#!/usr/bin/python3
"""The README's promises, kept by the agent as scripts/run starts it.

Lays out a home with scripts/home, starts the real tavro program on it the
way scripts/run does (no variable but the ones scripts/run sets), then: real-
time protection is on and healthy; a plain `cat` of the test file in the
watched folder is refused and the file quarantined while a clean file reads;
the README's client example, compiled and run as the README says, scans a
folder and prints the streamed events; standard clients verify the agent's
certificate by "localhost" and "127.0.0.1"; every path the README names under
var/ exists.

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
    env.update(TAVRO_AGENT_HOME=home, TAVRO_BUILD=build, TAVRO_ADDRESS=address)
    subprocess.run([os.path.join(src, "scripts/home")], env=env, check=True, cwd=src)
    # What scripts/run exports, and a socket of this test's own.
    env.update(QXKSIM_CONFIG=home + "/qxksimd.conf", QXKSIM_LOG=home + "/qxksimd.log",
               QXKSIM_SOCKET=work + "/k.sock")
    log_path = os.path.join(work, "agent.log")
    agent = subprocess.Popen([build + "/bin/tavro", "-i"], cwd=src, env=env,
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

    # Standard name checks against both loopback names.
    for host in ("localhost", "127.0.0.1"):
        features("%s:%d" % (host, port))
    print("ok: the certificate verifies as localhost and 127.0.0.1")

    # A plain cat in the watched folder: the test file is refused and taken
    # into quarantine; a clean file reads.
    watched = home + "/watched"
    clean = watched + "/notes.txt"
    with open(clean, "w") as f:
        f.write("nothing to see\n")
    got = subprocess.run(["/bin/cat", clean], capture_output=True, text=True)
    if got.returncode != 0 or got.stdout != "nothing to see\n":
        fail("a clean file in the watched folder did not read: %r" % (got,), log_path)
    victim = watched + "/eicar.com"
    with open(victim, "w") as f:
        f.write(EICAR)
    got = subprocess.run(["/bin/cat", victim], capture_output=True, text=True)
    if got.returncode == 0 and EICAR in got.stdout:
        os.system("grep -a -i 'eicar' %s | head -40; tail -40 %s/qxksimd.log" % (log_path, home))
        fail("cat read the test file", log_path)
    if not eventually(lambda: not os.path.exists(victim), 60):
        fail("the test file was not taken away", log_path)

    def quarantined():
        with grpc.secure_channel(address, creds) as ch:
            return any(e.object == victim
                       for e in rpc.TavroAgentStub(ch).ListQuarantine(pb.Empty(), timeout=10))
    if not eventually(quarantined, 30):
        fail("the test file is not in quarantine", log_path)
    print("ok: cat of the test file refused and the file quarantined; a clean file read")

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

    # Every path the README names under var/ exists in the home.
    missing = []
    for p in sorted(set(re.findall(r"`var/([^`\s]*)`", readme))):
        path = os.path.join(home, p)
        if not (glob.glob(path) if any(c in p for c in "*?[") else os.path.exists(path)):
            missing.append("var/" + p)
    if missing:
        fail("README names paths that scripts/run did not make: %s" % ", ".join(missing), log_path)
    print("ok: every var/ path of the README exists")
    return 0


if __name__ == "__main__":
    sys.exit(main())
