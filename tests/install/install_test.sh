#!/usr/bin/env bash
# cmake --install into a temporary prefix; then the installed tree alone
# (no build tree on any path) sets up a user and runs a HotSync against the
# installed reference MAL server. Also: RUNPATHs relative to $ORIGIN, no
# build directory in any installed file, every program answers --help and
# --version, the desktop entries and the user unit pass their validators.
#   install_test.sh BUILD_DIR PORT_RANGE
set -euo pipefail
BUILD_DIR=$1
PORTS=$2
. "$(dirname "$0")/hotsync_flow.sh"

work=$(mktemp -d /tmp/corvane-install-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$BUILD_DIR" --prefix "$prefix" --strip > "$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install failed"; }

for program in hotsync UsbToggle corvane-setup corvane-addserver corvane-reg; do
    [ -x "$prefix/bin/$program" ] || fail "$program was not installed"
done
pkglib=$(dirname "$(find "$prefix" -name libCorvaneSync.so | head -1)")
[ -n "$pkglib" ] && [ -f "$pkglib/libcorvane_synchost.so" ] && [ -f "$pkglib/libinstaide.so" ] &&
    [ -f "$pkglib/libcorvane_hotsync_gui.so" ] ||
    fail "the private libraries are not together: $(find "$prefix" -name '*.so')"
[ -f "$pkglib/plugins/libcorvane_tls.so" ] || fail "the TLS plug-in was not installed into $pkglib/plugins"
for f in "$prefix"/bin/* "$pkglib"/*.so "$pkglib"/plugins/*.so; do
    runpath=$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    case "$runpath" in '$ORIGIN'*) ;; *) fail "$f has RUNPATH \"$runpath\", not one relative to \$ORIGIN" ;; esac
    readelf -d "$f" | grep -q '(RPATH)' && fail "$f has an RPATH"
    resolved=$(ldd "$f" | sed -n 's/.*libcorvane_synchost.so => \(.*\) (0x.*/\1/p')
    if [ -n "$resolved" ] && [ "$(readlink -f "$resolved")" != "$(readlink -f "$pkglib/libcorvane_synchost.so")" ]; then
        fail "$f finds the sync host library elsewhere: $resolved"
    fi
done
build_real=$(cd "$BUILD_DIR" && pwd -P)
if grep -rl --binary-files=binary -F "$build_real" "$prefix" > "$work/leaks" 2>/dev/null; then
    cat "$work/leaks"; fail "installed files name the build directory $build_real"
fi

check_programs "$prefix/bin"
check_desktop_files "$prefix" "$prefix/etc/xdg/autostart" "$work"
hotsync_flow "$prefix/bin" "$prefix/share/corvane" "$work/desktop" "$PORTS"

# The tree still works after moving it: nothing absolute inside.
mv "$prefix" "$work/moved"
hotsync_flow "$work/moved/bin" "$work/moved/share/corvane" "$work/desktop-moved" "$PORTS"
echo "install test passed"
