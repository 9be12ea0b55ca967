# Sourced helper: the Kerberos files of a Wine session (tests, benchmarks).
# vel_kerberos_files DIR names DIR/krb5.conf, DIR/ccache and DIR/service.keytab in KRB5_CONFIG,
# KRB5CCNAME and KRB5_KTNAME (Wine's Kerberos, and so a service under the session's service manager,
# reads them from the environment the session starts with), and writes a configuration that never asks
# DNS. A fixture that runs a realm (testenv/kdc.h, the domain controller's f_WriteKrb5Config) writes its
# own over it before its first Kerberos call.
#
# Why the configuration must exist: without one, a Negotiate bind (which tries Kerberos before NTLM)
# asks the machine's resolver six times for the realm and its KDCs (TXT and SRV records). The test machines'
# resolver answers at most about 50 queries at once and about 50 a second after that, and drops the rest;
# glibc asks again only after 5 s. Eight binds at once then held some of them 5 s, or 10 s when the
# second query was dropped too.
vel_kerberos_files() {
  local dir=$1
  mkdir -p "$dir"
  export KRB5_CONFIG="$dir/krb5.conf" KRB5CCNAME="FILE:$dir/ccache" KRB5_KTNAME="FILE:$dir/service.keytab"
  printf '[libdefaults]\n\tdns_lookup_kdc = false\n\tdns_lookup_realm = false\n\trdns = false\n\tdns_canonicalize_hostname = false\n' \
    >"$KRB5_CONFIG"
}
