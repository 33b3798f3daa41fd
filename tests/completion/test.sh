#!/bin/bash
# Drives the bash completion of mendctl: for each command line, the
# candidates the completion function offers, compared as a whole.
#
#   test.sh COMPLETION-SCRIPT
set -u

loader=/usr/share/bash-completion/bash_completion
if [[ ! -r $loader ]]; then
    echo "bash-completion is not installed" >&2
    exit 77
fi
# shellcheck source=/dev/null
source "$loader"
# shellcheck source=/dev/null
source "$1"
# compopt only works inside a completion that readline started.
compopt() { :; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A spool with two patch directories, an archive, and entries that are no
# patches; a second spool for the configured directory.
mkdir -p "$tmp/spool/123456-01/SUNWcsu" "$tmp/spool/notes" "$tmp/spool/.old-01" \
    "$tmp/site/200000-03" "$tmp/lists"
: >"$tmp/spool/123457-02.jar" >"$tmp/spool/README" >"$tmp/spool/123458-01.txt"
: >"$tmp/list1"
mkdir -p "$tmp/root/usr/lib/patch/fixwise" "$tmp/root/etc/patch"
printf 'fixwise.download.directory.default = %s\n' "$tmp/spool" \
    >"$tmp/root/usr/lib/patch/fixwise/Config.properties"

# Splits a command line as readline does for completion: at blanks, and at
# "=" and ":", which are words of their own; a final blank starts an empty
# word.
complete_line() {
    local line=$1 word="" c i
    COMP_WORDS=()
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        case $c in
        " ")
            [[ -n $word ]] && COMP_WORDS+=("$word")
            word=""
            ;;
        = | :)
            [[ -n $word ]] && COMP_WORDS+=("$word")
            COMP_WORDS+=("$c")
            word=""
            ;;
        *) word+=$c ;;
        esac
    done
    COMP_WORDS+=("$word")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _mendctl mendctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

failures=0
check() {
    local line=$1 expected=$2 actual
    actual=$(complete_line "$line")
    if [[ $actual != "$expected" ]]; then
        printf 'FAIL: %s\n--- expected\n%s\n--- actual\n%s\n' "$line" "$expected" "$actual"
        failures=$((failures + 1))
    fi
}
lines() { printf '%s\n' "$@" | LC_ALL=C sort; }

_mendctl_root=$tmp/root
check "mendctl " "$(lines add analyze download get order remove set unset update)"
check "mendctl u" "$(lines unset update)"
check "mendctl ADD -" ""
check "mendctl get -" "$(lines -n -D -H -L -V -h -l -p -r -u)"
check "mendctl order -" "$(lines -d -n -o -i -x -D -H -L -V -h -l -p -r -u)"
check "mendctl analyze -" "$(lines -n -o -C -i -x -D -H -L -V -h -l -p -r -u)"
check "mendctl remove " "$(lines -n -i -x -D -H -L -V -h -l -p -r -u)"
check "mendctl add --pass" "--password"
check "mendctl set --" "$(lines --domain --hostname --rolepassword --password --rolename \
    --username --trust)"
# After the first operand every word is an operand.
check "mendctl set a=b -" ""
check "mendctl get " "fixwise.download.directory"
# -x: the two kinds, then file names after them.
check "mendctl add -x " "$(lines idlist= mlist=)"
check "mendctl order -x m" "mlist="
check "mendctl add -x idlist=$tmp/li" "$(lines "$tmp/list1" "$tmp/lists")"
check "mendctl add -L -x mlist=$tmp/lis" "$(lines "$tmp/list1" "$tmp/lists")"
check "mendctl get -x " ""
# -i: the patches of the spool named with -d, attached or not.
check "mendctl add -L -d $tmp/spool -i " "$(lines 123456-01 123457-02)"
check "mendctl order -d$tmp/spool -i 12345" "$(lines 123456-01 123457-02)"
check "mendctl add -d $tmp/spool -d $tmp/site -i " "200000-03"
check "mendctl add -LVd $tmp/spool -i1234" "$(lines -i123456-01 -i123457-02)"
# A long option takes the next word as its value, whatever it holds.
check "mendctl add --hostname -d -i " "$(lines 123456-01 123457-02)"
check "mendctl add -d $tmp/spool --username admin -i 123457" "123457-02"
check "mendctl add -u " ""
check "mendctl add -n sys1 -p " ""

# -i without -d: the configured download directory.
check "mendctl add -L -i " "$(lines 123456-01 123457-02)"
printf '# the site spool\nfixwise.download.directory : %s\n' "$tmp/site" \
    >"$tmp/root/etc/patch/patch.conf"
check "mendctl add -L -i " "200000-03"
# A system default wins over a plain site value.
printf 'fixwise.download.directory/Velmos.default=%s\n' "$tmp/spool" \
    >>"$tmp/root/usr/lib/patch/fixwise/Config.properties"
check "mendctl order -i " "$(lines 123456-01 123457-02)"
printf 'fixwise.download.directory@%s=%s\n' "$HOSTNAME" "$tmp/site" \
    >>"$tmp/root/etc/patch/patch.conf"
check "mendctl order -i " "200000-03"
# remove -i: the installed patches, not those still being installed or
# removed; nothing known for another system.
db=$tmp/root/var/lib/mendsuite/installed
mkdir -p "$db/111111-01" "$db/111112-02" "$db/.111113-01.new" "$db/.111114-01.del"
: >"$db/README"
check "mendctl remove -L -i " "$(lines 111111-01 111112-02)"
check "mendctl remove -i 11111" "$(lines 111111-01 111112-02)"
check "mendctl remove -n sys1 -i " ""
check "mendctl remove --hostname h -i " ""
check "mendctl remove -L -n sys1 -i " "$(lines 111111-01 111112-02)"
# analyze, download and update -i: the patches of the patch source.
mkdir -p "$tmp/source/300000-01"
: >"$tmp/source/300001-01.jar"
printf 'fixwise.source.directory.default=%s\n' "$tmp/source" \
    >>"$tmp/root/usr/lib/patch/fixwise/Config.properties"
check "mendctl download -L -i " "$(lines 300000-01 300001-01)"
check "mendctl analyze -i 3" "$(lines 300000-01 300001-01)"
check "mendctl update -L -d $tmp/spool -i " "$(lines 300000-01 300001-01)"
# After -L, only what a local run takes.
check "mendctl analyze -L -" "$(lines -o -C -i -x -L -V -h)"
check "mendctl remove -VL -" "$(lines -i -x -L -V -h)"
check "mendctl add -L -x " "idlist="
check "mendctl add -Lx " "idlist="
check "mendctl add -L -xi" "-xidlist="
check "mendctl add -L --" ""
check "mendctl get -L -" "$(lines -L -V -h)"
# After a connection or target option, no -L.
check "mendctl get -n sys1 -" "$(lines -n -D -H -V -h -l -p -r -u)"
check "mendctl add --hostname h -" "$(lines -d -n -i -x -D -H -V -h -l -p -r -u)"
check "mendctl add -x mlist=$tmp/list1 -" "$(lines -d -n -i -x -D -H -V -h -l -p -r -u)"
# get, set and unset: the names the property files define, set's as NAME=.
printf 'site.only/Velmos = x\nother.name@somehost = y\n' >>"$tmp/root/etc/patch/patch.conf"
names="fixwise.download.directory fixwise.source.directory other.name site.only"
check "mendctl get " "$(lines $names)"
check "mendctl get -L fixwise." "$(lines fixwise.download.directory fixwise.source.directory)"
# unset: only what patch.conf sets, as it is written there.
check "mendctl unset -L site.only o" "other.name@somehost"
check "mendctl unset " "$(lines fixwise.download.directory "fixwise.download.directory@$HOSTNAME" \
    other.name@somehost site.only/Velmos)"
check "mendctl set -L " "$(lines $(printf '%s= ' $names))"
check "mendctl set fixwise.s" "fixwise.source.directory="
check "mendctl set fixwise.source.directory=" ""
check "mendctl set a=b fixwise.d" "fixwise.download.directory="

# Nothing configured: the built-in default, which does not exist here.
_mendctl_root=$tmp/none
check "mendctl add -i " "$( [[ -d /var/spool/patch ]] && _mendctl_patch_ids /var/spool/patch | LC_ALL=C sort)"

if ((failures)); then
    echo "$failures completion case(s) failed"
    exit 1
fi
echo "all completion cases passed"
