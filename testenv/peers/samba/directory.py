#!/usr/bin/python3
"""The directory the tests' domain controller holds, defined once and written two ways.

The domain is samba.test (NetBIOS SAMBA, realm SAMBA.TEST). Below OU=People two OUs hold 2,300
users: OU=Office 2,000 (eight named users with passwords, office0001..office1992 without), OU=Field
300 (field001..field300). 17 users are disabled (erin, every 125th office user, field150). Every
10th bulk user has no mail and every 7th no userPrincipalName. OU=Groups holds eight groups nested
three deep (Company > Engineering > Platform > On-Call), names with a comma and an umlaut, and "All
Office" with all 2,000 office users (more than the 1,500 values a domain controller hands out in one
range). OU=Services holds two service accounts with an SPN each: kvxsvc with AES keys
(msDS-SupportedEncryptionTypes 24) and kvxrc4 with none (RC4 tickets only).

  directory.py --samba PRIVATE_DIR/sam.ldb SMB_CONF   loads it into a provisioned domain, offline
  directory.py --slapd                                prints it as LDIF for the tests' slapd
                                                      (dc=vel,dc=test, the project's schema)

The C++ side names the accounts it logs in with in testenv/samba_dc.h: keep the two in step.
"""
import base64
import hashlib
import sys

DOMAIN_DN = "DC=samba,DC=test"
SLAPD_DN = "dc=vel,dc=test"

OFFICE = "OU=Office,OU=People"
FIELD = "OU=Field,OU=People"
GROUPS = "OU=Groups"
SERVICES = "OU=Services"
UNITS = ["OU=People", OFFICE, FIELD, GROUPS, SERVICES]

N_OFFICE_BULK = 1992
N_FIELD = 300


def escape_rdn(value):
    """An attribute value as it stands in a DN (RFC 4514)."""
    out = ""
    for i, char in enumerate(value):
        if char in ',+"\\<>;=' or (i == 0 and char in "# ") or (i == len(value) - 1 and char == " "):
            out += "\\" + char
        else:
            out += char
    return out


class User:
    def __init__(self, unit, cn, sam, upn=None, mail=None, disabled=False, password=None, spn=None, enctypes=None):
        self.unit, self.cn, self.sam, self.upn, self.mail = unit, cn, sam, upn, mail
        self.disabled, self.password, self.spn, self.enctypes = disabled, password, spn, enctypes

    def rdn(self):
        return "CN=" + escape_rdn(self.cn) + "," + self.unit


class Group:
    def __init__(self, cn, sam, members):
        self.cn, self.sam, self.members = cn, sam, members

    def rdn(self):
        return "CN=" + escape_rdn(self.cn) + "," + GROUPS


def named_users():
    # Names with a comma, an umlaut and every character a DN escapes; a UPN of another suffix; no UPN.
    return [
        User(OFFICE, "Alice Adams", "alice", "alice@samba.test", "alice@samba.test", password="Alice-pw-1"),
        User(OFFICE, "Bob Brown", "bob", "bob@samba.test", None, password="Bob-pw-1"),
        User(OFFICE, "Carol Smith", "carol", "carol.smith@example.com", "carol.smith@example.com", password="Carol-pw-1"),
        User(OFFICE, "Dave Davis", "dave", None, "dave@samba.test", password="Dave-pw-1"),
        User(OFFICE, "Erin Evans", "erin", "erin@samba.test", "erin@samba.test", disabled=True, password="Erin-pw-1"),
        User(OFFICE, "Smith, John", "jsmith", "jsmith@samba.test", "john.smith@samba.test", password="John-pw-1"),
        User(OFFICE, "M\u00fcller, J\u00fcrgen", "jm\u00fcller", "j\u00fcrgen.m\u00fcller@samba.test", "juergen.mueller@samba.test",
             password="Juergen-pw-1"),
        User(OFFICE, '#1 O"Neil+Dev <ops>; a=b\\c', "oneil", "oneil@samba.test", "oneil@samba.test", password="Oneil-pw-1"),
    ]


def bulk_user(unit, sam, number, disabled):
    return User(unit, sam, sam, None if number % 7 == 0 else sam + "@samba.test", None if number % 10 == 0 else sam + "@samba.test",
                disabled=disabled)


def users():
    result = named_users()
    result += [bulk_user(OFFICE, "office%04d" % i, i, i % 125 == 0) for i in range(1, N_OFFICE_BULK + 1)]
    result += [bulk_user(FIELD, "field%03d" % i, i, i == 150) for i in range(1, N_FIELD + 1)]
    return result


def service_accounts():
    return [
        User(SERVICES, "kvxsvc", "kvxsvc", "kvxsvc@samba.test", None, password="Kvx-svc-pw-1", spn="HTTP/kvx.samba.test", enctypes=24),
        User(SERVICES, "kvxrc4", "kvxrc4", "kvxrc4@samba.test", None, password="Kvx-rc4-pw-1", spn="HTTP/kvx-rc4.samba.test"),
    ]


def groups(all_users):
    by_sam = {user.sam: user for user in all_users}

    def dns(*names):
        return [by_sam[name].rdn() for name in names]

    on_call = Group("On-Call", "oncall", dns("carol", "field001", "field002"))
    platform = Group("Platform", "platform", [on_call.rdn()] + dns("bob", *["office%04d" % i for i in range(1, 6)]))
    engineering = Group("Engineering", "engineering", [platform.rdn()] + dns("alice", *["office%04d" % i for i in range(6, 11)]))
    sales = Group("Sales, EMEA", "sales-emea", dns("jsmith", "oneil", *["field%03d" % i for i in range(3, 11)]))
    company = Group("Company", "company", [engineering.rdn(), sales.rdn()] + dns("dave"))
    munich = Group("Vertrieb M\u00fcnchen", "vertrieb-muenchen", dns("jm\u00fcller", *["field%03d" % i for i in range(11, 21)]))
    office = Group("All Office", "all-office", [user.rdn() for user in all_users if user.unit == OFFICE])
    field = Group("Field Team", "field-team", [user.rdn() for user in all_users if user.unit == FIELD])
    # Members first: a member value must name an entry that exists.
    return [on_call, platform, engineering, sales, company, munich, office, field]


def load_samba(sam_ldb, smb_conf):
    from samba.auth import system_session
    from samba.param import LoadParm
    from samba.samdb import SamDB

    lp = LoadParm()
    lp.load(smb_conf)
    db = SamDB(url=sam_ldb, session_info=system_session(), lp=lp)
    people = users()
    db.transaction_start()
    try:
        for unit in UNITS:
            db.add({"dn": unit + "," + DOMAIN_DN, "objectClass": "organizationalUnit"})
        for user in people + service_accounts():
            entry = {"dn": user.rdn() + "," + DOMAIN_DN, "objectClass": "user", "sAMAccountName": user.sam,
                     "userAccountControl": "514" if user.disabled else "512"}
            if user.upn:
                entry["userPrincipalName"] = user.upn
            if user.mail:
                entry["mail"] = user.mail
            if user.spn:
                entry["servicePrincipalName"] = user.spn
            if user.enctypes:
                entry["msDS-SupportedEncryptionTypes"] = str(user.enctypes)
            # Only the accounts that log in: the keys of a password cost tens of milliseconds each.
            if user.password:
                entry["unicodePwd"] = ('"%s"' % user.password).encode("utf-16-le")
            db.add(entry)
        for group in groups(people):
            db.add({"dn": group.rdn() + "," + DOMAIN_DN, "objectClass": "group", "sAMAccountName": group.sam,
                    "member": [member + "," + DOMAIN_DN for member in group.members]})
        db.transaction_commit()
    except Exception:
        db.transaction_cancel()
        raise


def ldif_line(name, value):
    if isinstance(value, bytes):
        return "%s:: %s\n" % (name, base64.b64encode(value).decode())
    if value and (not value.isascii() or value[0] in " :<" or value[-1] == " "):
        return "%s:: %s\n" % (name, base64.b64encode(value.encode("utf-8")).decode())
    return "%s: %s\n" % (name, value)


def slapd_guid(dn):
    return hashlib.md5(("guid " + dn).encode("utf-8")).digest()


def slapd_ldif():
    """The same users and groups for slapd: inetOrgPerson and groupOfNames with the project's
    directory-like attributes, below dc=vel,dc=test."""
    out = []
    for unit in ["OU=People", OFFICE, FIELD, GROUPS]:
        out.append(ldif_line("dn", unit + "," + SLAPD_DN) + "objectClass: organizationalUnit\n"
                   + ldif_line("ou", unit.split(",")[0][3:]))
    people = users()
    for user in people:
        dn = user.rdn() + "," + SLAPD_DN
        text = ldif_line("dn", dn) + "objectClass: inetOrgPerson\nobjectClass: directoryAccount\n" + ldif_line("cn", user.cn)
        text += ldif_line("sn", user.cn) + ldif_line("sAMAccountName", user.sam)
        if user.upn:
            text += ldif_line("userPrincipalName", user.upn)
        if user.mail:
            text += ldif_line("mail", user.mail)
        if user.password:
            text += ldif_line("userPassword", user.password)
        text += "userAccountControl: %d\n" % (514 if user.disabled else 512) + ldif_line("objectGUID", slapd_guid(dn))
        out.append(text)
    for group in groups(people):
        dn = group.rdn() + "," + SLAPD_DN
        text = ldif_line("dn", dn) + "objectClass: groupOfNames\nobjectClass: directoryAccount\n" + ldif_line("cn", group.cn)
        text += ldif_line("objectGUID", slapd_guid(dn))
        text += "".join(ldif_line("member", member + "," + SLAPD_DN) for member in group.members)
        out.append(text)
    return "\n".join(out)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--samba":
        load_samba(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 2 and sys.argv[1] == "--slapd":
        sys.stdout.buffer.write(slapd_ldif().encode("utf-8"))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
