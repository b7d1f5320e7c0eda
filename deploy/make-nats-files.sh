#!/bin/sh
# make-nats-files.sh [-d DAYS] OUT HOST...: the secrets of a NATS cluster for vellgard, made with
# what Debian 12 ships (openssl; htpasswd from apache2-utils), for the servers named HOST (one
# for a single server, three for the cluster of deploy/cluster/; each a DNS name). Writes, in OUT
# (made fresh, mode 0700; nothing written over):
#
#   clients-ca.pem, clients-ca-key.pem  the CA of the client-facing certificates (give clients-ca.pem
#                                       to vellgard as NATS_CA; keep the key offline)
#   route-ca.pem, route-ca-key.pem      the cluster's own CA, signing only route certificates
#   passwords.txt                       the four passwords in clear (for the operator; mode 0600)
#   nats.env                            /etc/vellgard/nats.env for the service: NATS_URL over every
#                                       HOST with tls://, NATS_CA, NATS_USER=vellgard, NATS_PASSWORD
#   session-tool.env                    the same for vellgard-session as user vellgard-session
#   HOST/                               the files of that server, as they go into /etc/nats-server/:
#     tls/server.pem, tls/server-key.pem  its client-facing certificate (DNS:HOST, serverAuth)
#     tls/route.pem, tls/route-key.pem    its route certificate (DNS:HOST, serverAuth and clientAuth)
#     tls/route-ca.pem                    the cluster CA
#     passwords.conf                      the bcrypt hashes of the three users' passwords
#     routes.conf                         the route user's password and the route URLs of every HOST
#
# Keys are ECDSA P-256, certificates valid for DAYS days (default 825). The passwords are 24
# random bytes in hex, so they need no quoting anywhere. See deploy/README.md, "Making the
# cluster's files".
set -eu

days=825
if [ "${1:-}" = -d ]; then
    days=$2
    shift 2
fi
if [ $# -lt 2 ]; then
    echo "usage: $0 [-d DAYS] OUT HOST..." >&2
    exit 2
fi
out=$1
shift
for tool in openssl htpasswd; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is missing (apt install openssl apache2-utils)" >&2; exit 1; }
done
for host in "$@"; do
    case $host in
        *[!A-Za-z0-9.-]* | "" | .* | *.) echo "$0: not a DNS name: $host" >&2; exit 2 ;;
    esac
done
[ -e "$out" ] && { echo "$0: $out exists; give a new folder" >&2; exit 1; }
umask 077
mkdir -p "$out"

# ca NAME: a self-signed CA, allowed to sign certificates only.
ca() {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days "$days" -subj "/CN=vellgard $1" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
        -keyout "$out/$1-key.pem" -out "$out/$1.pem" 2>/dev/null
}
# cert CA HOST FILE USAGE: a certificate for HOST signed by CA, its key beside it.
cert() {
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$2" \
        -keyout "$3-key.pem" -out "$3.csr" 2>/dev/null
    printf 'subjectAltName=DNS:%s\nextendedKeyUsage=%s\nkeyUsage=critical,digitalSignature\nbasicConstraints=CA:FALSE\n' \
        "$2" "$4" >"$3.ext"
    openssl x509 -req -in "$3.csr" -CA "$out/$1.pem" -CAkey "$out/$1-key.pem" -CAcreateserial -days "$days" \
        -extfile "$3.ext" -out "$3.pem" 2>/dev/null
    rm -f "$3.csr" "$3.ext"
}
password() { openssl rand -hex 24; }
# hash PASSWORD: its bcrypt hash (cost 11), as nats-server reads it
hash() { htpasswd -nbBC 11 "" "$1" | cut -d: -f2; }

ca clients-ca
ca route-ca
route=$(password)
service=$(password)
session=$(password)
admin=$(password)
printf 'ROUTE_PASSWORD=%s\nSERVICE_PASSWORD=%s\nSESSION_PASSWORD=%s\nADMIN_PASSWORD=%s\n' \
    "$route" "$service" "$session" "$admin" >"$out/passwords.txt"
# Hashed once: every server gets the same file.
hashes=$(printf 'SERVICE_PASSWORD: "%s"\nSESSION_PASSWORD: "%s"\nADMIN_PASSWORD: "%s"\n' \
    "$(hash "$service")" "$(hash "$session")" "$(hash "$admin")")

urls=
for host in "$@"; do
    urls="${urls:+$urls,}tls://$host:4222"
done
for host in "$@"; do
    dir=$out/$host
    mkdir -p "$dir/tls"
    cert clients-ca "$host" "$dir/tls/server" serverAuth
    cert route-ca "$host" "$dir/tls/route" serverAuth,clientAuth
    cp "$out/route-ca.pem" "$dir/tls/route-ca.pem"
    printf '%s\n' "$hashes" >"$dir/passwords.conf"
    {
        echo "# The route user's password, and the route URLs holding it (root:nats, mode 0640)."
        printf 'authorization {\n  user: route\n  password: "%s"\n  timeout: 2\n}\nroutes: [\n' "$route"
        for peer in "$@"; do printf '  "nats-route://route:%s@%s:6222"\n' "$route" "$peer"; done
        echo "]"
    } >"$dir/routes.conf"
done
rm -f "$out"/*.srl
{
    echo "# /etc/vellgard/nats.env (root:vellgard, mode 0640), made by make-nats-files.sh"
    echo "NATS_URL='$urls'"
    echo "NATS_CA='/etc/vellgard/nats-ca.pem'"
    echo "NATS_USER='vellgard'"
    echo "NATS_PASSWORD='$service'"
} >"$out/nats.env"
{
    echo "# for vellgard-session as user vellgard-session: set -a; . ./session-tool.env; set +a"
    echo "NATS_URL='$urls'"
    echo "NATS_CA='/etc/vellgard/nats-ca.pem'"
    echo "NATS_USER='vellgard-session'"
    echo "NATS_PASSWORD='$session'"
} >"$out/session-tool.env"
echo "made in $out: clients-ca.pem, route-ca.pem, passwords.txt, nats.env, session-tool.env, and a folder per server: $*"
