# The head of every case script, run as `unshare -n bash run_case.sh CASE VELLGARD VELLGARD_SESSION
# [MORE...]` and sourcing this file without arguments: CASE taken off the arguments (VELLGARD is
# $1 afterwards), HERE the script's folder, PY Debian's interpreter (the one whose packages the
# tests install), and the helpers of lib.sh. A failure shows the tails of the files of $W that
# FAIL_LOGS names; a script may name others.
CASE=$1
shift
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
