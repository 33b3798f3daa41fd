# A private root for the scripts (sourced by scripts/demo and
# scripts/check-package): a new mount namespace with an overlay of "/" whose
# changes live on a tmpfs, /dev, /proc and an empty /tmp inside; the script
# then works in it with chroot. Nothing on the host changes.
#
#   privateroot_prepare NAME        outside: makes the scratch directory
#                                   $privateroot_top; the caller's exit trap
#                                   calls privateroot_cleanup
#   privateroot_unshare CMD ARG...  outside: runs CMD in a new mount namespace
#   privateroot_build TOP           inside: builds the root at $privateroot
#
# Where "/" is not a mount point (a plain chroot), its propagation cannot be
# made private. The namespace then keeps it, and the first mount, the tmpfs on
# the scratch directory, is made private at once: everything else is mounted
# below it and stays inside. The host may receive a copy of that one tmpfs;
# the exit trap unmounts it.

privateroot_fail() {
    echo "${0##*/}: $*" >&2
    exit 1
}

privateroot_prepare() {
    if [ "$(id -u)" != 0 ]; then
        privateroot_fail "needs root (for a private mount namespace)"
    fi
    privateroot_top=$(mktemp -d "/tmp/$1.XXXXXX")
}

privateroot_cleanup() {
    # Only a copy of the scratch tmpfs can be mounted here, and only when "/"
    # was not a mount point; umount fails harmlessly on a plain directory.
    umount -l "$privateroot_top" 2>/dev/null || true
    rmdir "$privateroot_top"
}

privateroot_unshare() {
    if unshare --mount --propagation private true 2>/dev/null; then
        unshare --mount --propagation private "$@"
    elif unshare --mount --propagation unchanged true 2>/dev/null; then
        unshare --mount --propagation unchanged "$@"
    else
        privateroot_fail "cannot create a mount namespace: run as root, on a kernel with mount" \
            "namespaces; in a container, give it CAP_SYS_ADMIN (for example --privileged)"
    fi
}

privateroot_build() {
    top=$1
    mount -t tmpfs -o mode=0700 tmpfs "$top"
    mount --make-private "$top"
    mkdir "$top/upper" "$top/work" "$top/root"
    if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" \
        "$top/root" 2>"$top/overlay.err"; then
        cat "$top/overlay.err" >&2
        privateroot_fail "cannot mount an overlay of /: the kernel needs overlayfs" \
            "(modprobe overlay), and / must not itself be an overlay's upper layer"
    fi
    privateroot=$top/root
    mount --rbind /dev "$privateroot/dev"
    mount -t proc proc "$privateroot/proc"
    mount -t tmpfs -o mode=1777 tmpfs "$privateroot/tmp"
    # A bind of a shared mount joins its peers: whatever is unmounted here
    # must not reach the host's /dev.
    mount --make-rprivate "$top"
}
