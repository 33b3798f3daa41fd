#!/bin/sh
# The suite's tools link no function of the front end: nothing the front
# end's library defines, and of the base library nothing of the privilege
# state, the authorizations or mendctl's loading of the configuration
# (auth.cpp, authorize.cpp, authdb.cpp, config.cpp). Only strong definitions
# count: an inline function of a shared header is defined weakly in both.
#
#   layers.sh NM FRONT-LIBRARY BASE-OBJECT... -- TOOL...
set -eu
nm=$1
front=$2
shift 2
forbidden=$(mktemp)
trap 'rm -f "$forbidden"' EXIT
strong() {
    "$nm" -C --defined-only "$@" | awk '$2 == "T" { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}
strong "$front" >"$forbidden"
while [ "$1" != -- ]; do
    case $1 in
    */auth.cpp.o | */authorize.cpp.o | */authdb.cpp.o | */config.cpp.o) strong "$1" >>"$forbidden" ;;
    esac
    shift
done
shift
sort -u -o "$forbidden" "$forbidden"
if [ ! -s "$forbidden" ]; then
    echo "no front-end functions found to look for" >&2
    exit 1
fi
status=0
for tool; do
    found=$(strong "$tool" | sort -u | comm -12 - "$forbidden")
    if [ -n "$found" ]; then
        echo "${tool##*/} links front-end functions:" >&2
        printf '%s\n' "$found" | sed 's/^/  /' >&2
        status=1
    fi
done
exit $status
