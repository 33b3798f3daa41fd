#!/bin/sh
# Installs the build with `cmake --install` under a scratch DESTDIR and
# compares every installed path, with its type and mode, with what the suite
# installs: the programs and their files at their fixed paths, everything
# else below the one prefix, nothing of the Debian package's own.
#
#   test.sh BUILD-DIR PREFIX
set -eu
build=$1
prefix=$2
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
DESTDIR=$dest cmake --install "$build" >/dev/null

actual=$(cd "$dest" && find . -mindepth 1 -printf '%y %m %p\n' | sed 's| \./| /|' | LC_ALL=C sort -k3)
share=$prefix/share
expected=$(LC_ALL=C sort -k3 <<EOF2
f 4755 /usr/bin/mendctl
f 755 /usr/sbin/fixinst
f 755 /usr/sbin/fixdel
f 755 /usr/sbin/fxwsvc
f 755 /usr/sbin/fxwsetup
f 755 /usr/bin/fixrepo
f 711 /usr/lib/mendsuite/fxwfetch
f 755 /usr/sadm/lib/mendsuite/mendctl.cim
f 644 /usr/lib/patch/Config.properties
f 644 /etc/patch/patch.conf
f 644 /etc/patch/authorizations
d 755 /etc/patch
d 755 /var/spool/patch
d 755 /var/spool/patch-source
d 755 /var/lib/mendsuite
d 755 /var/lib/mendsuite/installed
d 700 /var/lib/mendsuite/backout
d 755 /var/log/mendsuite
f 644 /etc/logrotate.d/mendsuite
f 644 $share/bash-completion/completions/mendctl
f 644 $share/doc/mendsuite/copyright
f 644 $share/doc/mendsuite/changelog.gz
f 644 $share/locale/de/LC_MESSAGES/ZOLT_PATCH_LOCALMENDCTL.mo
f 644 $share/man/man1/fixrepo.1.gz
f 644 $share/man/man8/mendctl.8.gz
f 644 $share/man/man8/fixinst.8.gz
f 644 $share/man/man8/fixdel.8.gz
f 644 $share/man/man8/fxwsvc.8.gz
f 644 $share/man/man8/fxwsetup.8.gz
f 644 $share/man/man8/mendctl.cim.8.gz
f 644 $share/man/man5/patch.conf.5.gz
f 644 $share/man/man5/mendsuite-authorizations.5.gz
EOF2
)
# The directories on the way are whatever the installer's umask made them.
actual=$(printf '%s\n' "$actual" | awk -v want="$expected" '
    BEGIN { n = split(want, w, "\n"); for (i = 1; i <= n; i++) { split(w[i], f, " "); keep[f[3]] = 1 } }
    $1 != "d" || keep[$3]')
if [ "$actual" != "$expected" ]; then
    printf 'installed:\n%s\n\nexpected:\n%s\n' "$actual" "$expected"
    exit 1
fi
echo "installed as expected below $prefix"
