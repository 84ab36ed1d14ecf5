# Shared by the install tests: a HotSync of a fresh user against the
# reference MAL server, run only with the installed files (sourced).
#   hotsync_flow BIN_DIR DATA_DIR WORK_DIR PORT_RANGE
# BIN_DIR holds the installed programs, DATA_DIR the installed share/corvane.
# Every location lives in WORK_DIR; PATH has the installed programs and the
# system only. Fails (exit 1) with what went wrong.

fail() { echo "FAIL: $*" >&2; exit 1; }

hotsync_flow() {
    local bin=$1 data=$2 work=$3 ports=$4
    (
        set -e
        mkdir -p "$work"/run "$work"/xdg "$work"/home
        chmod 700 "$work"/run "$work"/xdg
        env_args=(-i PATH="$bin:/usr/bin:/bin" HOME="$work/home" LANG=C.UTF-8
                  CORVANE_CONFIG_DIR="$work/config" CORVANE_DATA_DIR="$work/data"
                  CORVANE_RUNTIME_DIR="$work/run" XDG_RUNTIME_DIR="$work/xdg")
        run() { env "${env_args[@]}" "$@"; }

        run corvane-setup > "$work/setup.out" 2>&1 || { cat "$work/setup.out"; fail "corvane-setup failed"; }
        grep -q "CorvaneSync conduit registered with hotsync: " "$work/setup.out" ||
            { cat "$work/setup.out"; fail "corvane-setup did not register the installed conduit"; }
        run hotsync users add "Install User" > "$work/users.out" 2>&1 || { cat "$work/users.out"; fail "users add"; }
        run hotsync conduits list > "$work/conduits.out"
        grep -q "library: $(dirname "$bin")/lib" "$work/conduits.out" ||
            { cat "$work/conduits.out"; fail "the registered conduit is not the installed one"; }

        # env itself (not a shell function) in the background, so $! is the server.
        env "${env_args[@]}" python3 "$data/malserver/malserver.py" --scenario "$data/malserver/scenarios/demo.json" \
            --port-range "$ports" > "$work/malserver.out" 2> "$work/malserver.err" 9>&- &
        server=$!
        trap 'kill $server 2>/dev/null || true; wait $server 2>/dev/null || true' EXIT
        port=""
        for _ in $(seq 1 100); do
            if read -r word _ p < "$work/malserver.out" 2>/dev/null && [ "$word" = LISTEN ]; then port=$p; break; fi
            kill -0 $server 2>/dev/null || break
            sleep 0.1
        done
        [ -n "$port" ] || { cat "$work/malserver.err"; fail "the installed MAL server did not start"; }

        run corvane-addserver --user "Install User" --host 127.0.0.1 --port "$port" --name Installed > /dev/null
        run hotsync sync "Install User" > "$work/sync.out" 2>&1 || { cat "$work/sync.out"; fail "hotsync sync failed"; }
        grep -q "completed: CorvaneLink" "$work/sync.out" || { cat "$work/sync.out"; fail "no completed entry"; }
        run hotsync handheld inspect "Install User" > "$work/inspect.out"
        for db in CorvaneNews CorvaneWeather CorvaneNotes; do
            grep -q "\"$db\"" "$work/inspect.out" || { cat "$work/sync.out" "$work/inspect.out"; fail "$db did not arrive"; }
        done
        # The proxy support script reached "Home" from the installed files.
        [ -f "$work/data/home/nsProxyAutoConfig.js" ] || fail "the proxy support script was not copied into Home"
        [ -f "$work/data/home/plugins/libcorvane_tls.so" ] || fail "the installed TLS plug-in was not copied into Home"
    )
}

# Every installed program answers --help and --version (exit 0, on stdout).
check_programs() {
    local bin=$1
    for program in "$bin"/*; do
        name=$(basename "$program")
        out=$(env -i PATH=/usr/bin:/bin HOME=/nonexistent QT_QPA_PLATFORM=offscreen "$program" --help 2>&1) ||
            fail "$name --help exited with $?"
        [ -n "$out" ] || fail "$name --help printed nothing"
        out=$(env -i PATH=/usr/bin:/bin HOME=/nonexistent QT_QPA_PLATFORM=offscreen "$program" --version 2>&1) ||
            fail "$name --version exited with $?"
        case "$out" in "$name "[0-9]*) ;; *) fail "$name --version printed \"$out\"" ;; esac
    done
}

# The desktop entries and the user unit pass their validators.
check_desktop_files() {
    local prefix=$1 autostart=$2 work=$3
    for f in "$prefix"/share/applications/*.desktop "$autostart"/*.desktop; do
        [ -e "$f" ] || fail "no desktop entry at $f"
        desktop-file-validate "$f" || fail "desktop-file-validate refused $f"
    done
    grep -q '^X-GNOME-Autostart-enabled=true' "$autostart/corvane-usbtoggle.desktop" || fail "no autostart entry"
    unit="$prefix/lib/systemd/user/corvane-hotsync.service"
    [ -f "$unit" ] || fail "no user unit at $unit"
    grep -q "^ExecStart=$prefix/bin/hotsync listen$" "$unit" || { cat "$unit"; fail "the unit does not run the installed hotsync"; }
    mkdir -p "$work/unit-xdg" && chmod 700 "$work/unit-xdg"
    out=$(cd "$work" && XDG_RUNTIME_DIR="$work/unit-xdg" systemd-analyze verify --user "$unit" 2>&1) ||
        { echo "$out"; fail "systemd-analyze verify refused $unit"; }
    [ -z "$out" ] || { echo "$out"; fail "systemd-analyze verify warned about $unit"; }
    for size in 16 22 24 32 48 64 128 256; do
        [ -f "$prefix/share/icons/hicolor/${size}x${size}/apps/corvane-usbtoggle.png" ] || fail "no ${size}x${size} icon"
    done
}
