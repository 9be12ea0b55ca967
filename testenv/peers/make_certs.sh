#!/bin/sh
# Makes a test CA with an intermediate and the server certificates the TLS tests dial, into the
# folder given as $1 (created). Everything is EC P-256 so that it takes well under a second.
#   ca.pem            root CA (self-signed)
#   inter.pem         intermediate CA signed by the root
#   localhost.pem     DNS:localhost, signed by the root          (+ .key for every leaf)
#   wronghost.pem     DNS:other.invalid, signed by the root
#   iponly.pem        IP:127.0.0.1 only, CN 127.0.0.1, signed by the root
#   expired.pem       DNS:localhost, validity in 2020, signed by the root
#   revoked.pem       DNS:localhost, signed by the root and revoked in crl.pem
#   chained.pem       DNS:localhost, signed by the intermediate
#   selfsigned.pem    DNS:localhost, its own issuer
#   crl.pem           the root's revocation list (revoked.pem listed)
set -eu
out="$1"
mkdir -p "$out"
cd "$out"
umask 077

cat > ca.cnf <<'CNF'
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = .
database = ./index.txt
new_certs_dir = ./newcerts
serial = ./serial
crlnumber = ./crlnumber
default_md = sha256
default_days = 3650
default_crl_days = 3650
policy = any
unique_subject = no
copy_extensions = none
[ any ]
commonName = supplied
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = unused
[ v3_ca ]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ v3_inter ]
basicConstraints = critical,CA:true,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ leaf_localhost ]
basicConstraints = CA:false
subjectAltName = DNS:localhost
[ leaf_wronghost ]
basicConstraints = CA:false
subjectAltName = DNS:other.invalid
[ leaf_iponly ]
basicConstraints = CA:false
subjectAltName = IP:127.0.0.1
CNF
mkdir -p newcerts
: > index.txt
echo 1000 > serial
echo 1000 > crlnumber

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
csr() { openssl req -new -config ca.cnf -key "$1.key" -subj "/CN=$2" -out "$1.csr"; }
sign() { # name, issuer, extensions, extra args
	n="$1"; i="$2"; e="$3"; shift 3
	openssl ca -batch -config ca.cnf -cert "$i.pem" -keyfile "$i.key" -extensions "$e" -extfile ca.cnf -notext \
		-in "$n.csr" -out "$n.pem" "$@" 2>/dev/null
}

key ca
openssl req -new -x509 -config ca.cnf -key ca.key -subj "/CN=Vel Test Root CA" -days 3650 -extensions v3_ca -out ca.pem
key inter; csr inter "Vel Test Intermediate CA"; sign inter ca v3_inter
for n in localhost expired revoked chained; do key $n; csr $n localhost; done
key wronghost; csr wronghost other.invalid
key iponly; csr iponly 127.0.0.1
sign localhost ca leaf_localhost
sign wronghost ca leaf_wronghost
sign iponly ca leaf_iponly
sign expired ca leaf_localhost -startdate 20200101000000Z -enddate 20200102000000Z
sign revoked ca leaf_localhost
sign chained inter leaf_localhost
key selfsigned
openssl req -new -x509 -config ca.cnf -key selfsigned.key -subj "/CN=localhost" -days 3650 \
	-addext "subjectAltName=DNS:localhost" -addext "basicConstraints=CA:false" -out selfsigned.pem
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -revoke revoked.pem 2>/dev/null
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -out crl.pem 2>/dev/null
rm -f ./*.csr
echo done
