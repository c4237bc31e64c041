"""Faults injected into a running lab node (see node.py): its SSH connections dropped, its SSH
server restarted with options that refuse the remote forward, or the whole node killed for good.

    drop_ssh_sessions(node)                         # kill the per-connection sshd processes
    restart_sshd(node, "PermitListen none")         # options placed first, so they win
    kill_for_good(node)                             # stunnel4, sshd and every session gone

Processes are found through the PIDs the node recorded and /proc, never by name.
"""
import os
import signal
import subprocess

from node import wait_port


def _children(pid):
    """PIDs of the direct children of pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold blanks and parentheses: the fields after the last ")" are fixed.
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def _sshd(node):
    return node.procs[0]


def ssh_sessions(node):
    """PIDs of the node's per-connection SSH server processes."""
    return _children(_sshd(node).pid)


def drop_ssh_sessions(node):
    """Kills every SSH connection the node serves, as a crash of the node's session process would:
    the TCP connection ends without an SSH disconnect message. Returns the PIDs it killed."""
    pids = ssh_sessions(node)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return pids


def restart_sshd(node, *options):
    """Restarts the node's SSH server with `options` (sshd_config lines) put before the node's own
    configuration; sshd takes the first value of each keyword, so these override. Connections of
    the old server are dropped."""
    old = _sshd(node)
    sessions = ssh_sessions(node)
    os.killpg(old.pid, signal.SIGTERM)
    old.wait(timeout=10)
    for pid in sessions:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    config = os.path.join(node.dir, "sshd_config")
    with open(config) as f:
        base = f.read()
    with open(config, "w") as f:
        f.write("\n".join(options) + "\n" + base)
    with open(os.path.join(node.dir, "sshd.log"), "ab") as log:
        new = subprocess.Popen(old.args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                               start_new_session=True)
    node.procs[0] = new
    if not wait_port(node.ssh_port):
        raise RuntimeError("sshd did not come back; see %s" % os.path.join(node.dir, "sshd.log"))


def kill_for_good(node):
    """Kills the node's TLS server, SSH server and every SSH connection; nothing comes back."""
    sessions = ssh_sessions(node)
    node.stop()
    for pid in sessions:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
