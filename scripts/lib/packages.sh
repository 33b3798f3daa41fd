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
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need >/dev/null
    fi
}
