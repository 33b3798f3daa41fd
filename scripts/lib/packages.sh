# Installs the Debian packages named that are missing (sourced by the scripts).
#
#   need_packages PACKAGE...

need_packages() {
    need=""
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            need="$need $pkg"
    done
    if [ -n "$need" ]; then
        echo "installing:$need"
        # Installing a server (openssh-server) must not start a daemon on this
        # machine: where no policy is in place, one that refuses every start
        # stands for the install.
        policy=""
        if [ ! -e /usr/sbin/policy-rc.d ]; then
            policy=/usr/sbin/policy-rc.d
            printf '#!/bin/sh\nexit 101\n' >"$policy"
            chmod 755 "$policy"
        fi
        status=0
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need >/dev/null ||
            status=$?
        if [ -n "$policy" ]; then rm -f "$policy"; fi
        [ "$status" = 0 ] || exit "$status"
    fi
}
