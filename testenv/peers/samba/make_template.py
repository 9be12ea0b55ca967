#!/usr/bin/python3
"""Provisions the tests' domain (samba.test) once into a template folder that each domain
controller instance copies (samba_dc.py).

  make_template.py TARGET STAMP

Builds in TARGET.new.<pid> (the domain, the password policy, the directory of directory.py, a TLS
certificate), writes STAMP into its "complete" file last, and then puts the folder in TARGET's
place: a template without its "complete" file is never used.
"""
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ADMIN_PASSWORD = "Admin-pw-1"


def run(*command):
    result = subprocess.run(list(command), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        sys.stderr.write(result.stdout.decode("utf-8", "replace"))
        raise SystemExit("make_template: failed (%d): %s" % (result.returncode, " ".join(command)))


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    target, stamp = sys.argv[1], sys.argv[2]
    # A folder of this process's own: two set-ups at once each build theirs, and the last one stays.
    work = "%s.new.%d" % (target, os.getpid())
    shutil.rmtree(work, ignore_errors=True)
    # With the domain's own DNS (the internal server's zones), as a real domain has it: its partitions
    # DomainDnsZones and ForestDnsZones are what a search at the domain root meets as references. The
    # instances run no DNS service and resolve the domain's name through the host (domain_name.py); the
    # zone's address is the template's and names no instance.
    run("samba-tool", "domain", "provision", "--realm=SAMBA.TEST", "--domain=SAMBA", "--server-role=dc", "--dns-backend=SAMBA_INTERNAL",
        "--host-name=dc1", "--host-ip=127.0.0.2", "--targetdir=" + work, "--adminpass=" + ADMIN_PASSWORD, "--option=interfaces=127.0.0.2/8",
        "--option=bind interfaces only = yes")
    config = os.path.join(work, "etc", "smb.conf")
    sam = os.path.join(work, "private", "sam.ldb")
    # Passwords that never expire: a template lives for months on a machine.
    run("samba-tool", "domain", "passwordsettings", "set", "-s", config, "-H", sam, "--max-pwd-age=0", "--min-pwd-age=0",
        "--history-length=0")
    run("/usr/bin/python3", os.path.join(HERE, "directory.py"), "--samba", sam, config)
    # The server would make a 4096-bit key at every instance's first start; one made here is copied.
    tls = os.path.join(work, "private", "tls")
    os.makedirs(tls, exist_ok=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=dc1.samba.test", "-days", "3650", "-keyout",
        os.path.join(tls, "key.pem"), "-out", os.path.join(tls, "cert.pem"))
    os.chmod(os.path.join(tls, "key.pem"), 0o600)
    shutil.copyfile(os.path.join(tls, "cert.pem"), os.path.join(tls, "ca.pem"))
    with open(os.path.join(work, "complete"), "w") as f:
        f.write(stamp + "\n")
    shutil.rmtree(target, ignore_errors=True)
    os.rename(work, target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
