#!/usr/bin/env bash
# The Debian package: built with CPack (cpack -G DEB), installed with
# dpkg -i, used from /usr alone (set-up and a HotSync against the installed
# reference MAL server), then removed again, leaving nothing behind.
# Needs root (CI runs the tests as root); skipped otherwise.
#   package_test.sh BUILD_DIR PORT_RANGE
set -euo pipefail
BUILD_DIR=$1
PORTS=$2
. "$(dirname "$0")/hotsync_flow.sh"
SKIP=77

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: installing the package needs root (run the tests as root, as CI does)"
    exit $SKIP
fi
# One package test at a time on this machine (several checkouts test at once).
exec 9> /tmp/corvane-package-test.lock
flock -w 600 9 || fail "another package test holds /tmp/corvane-package-test.lock"
if dpkg-query -W -f='${Status}' corvane 2>/dev/null | grep -q "ok installed"; then
    echo "SKIPPED: a corvane package is installed on this machine already; it is left alone"
    exit $SKIP
fi

work=$(mktemp -d /tmp/corvane-package-test.XXXXXX)
installed=0
cleanup() {
    if [ "$installed" -eq 1 ]; then dpkg -P corvane > /dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && cpack -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -B "$work/out") > "$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
deb=$(ls "$work"/out/corvane_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libqt6widgets6 libmozjs-102-0 libsqlite3-0 libsodium23 libcurl4 libudev1 qt6-qpa-plugins python3 libssl3; do
    case "$depends" in *"$dep"*) ;; *) fail "the package does not depend on $dep: $depends" ;; esac
done

dpkg -i "$deb" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; installed=1; fail "dpkg -i failed"; }
installed=1
check_programs_in() {
    for program in hotsync UsbToggle corvane-setup corvane-addserver corvane-reg; do
        [ -x "/usr/bin/$program" ] || fail "/usr/bin/$program is missing"
        /usr/bin/$program --version > /dev/null || fail "$program --version"
    done
}
check_programs_in
check_desktop_files /usr /etc/xdg/autostart "$work"
hotsync_flow /usr/bin /usr/share/corvane "$work/desktop" "$PORTS"

dpkg -P corvane > "$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -P failed"; }
installed=0
left=""
while read -r f; do
    if [ -n "$f" ] && [ ! -d "$f" ] && [ -e "$f" ]; then left="$left $f"; fi
done < <(dpkg-deb -c "$deb" | awk '{print substr($6, 2)}')
[ -z "$left" ] || fail "files left after removal:$left"
echo "package test passed"
