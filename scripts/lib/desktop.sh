# Shell functions of scripts/demo's whole-system part: Duskway installed as the
# README says, but only into the demo's own mount namespace; a system bus with
# polkit; and a desktop session of an ordinary user on a virtual X server (a
# session bus, a panel tray, the menu-bar application), driven through the
# application's own menu with synthetic key presses, as a user would.
# Sourced after service.sh, inside the demo's namespaces; the caller sets
# `set -euo pipefail`.

# The Debian packages the desktop part needs beyond scripts/setup's own.
desktop_packages=(pkexec polkitd xdotool imagemagick libglib2.0-bin)

desktop_prefix=/opt/duskway
desktop_app=$desktop_prefix/Duskway.app
desktop_program=$desktop_app/Contents/MacOS/Duskway
desktop_system_root=/var/lib/duskway
# The DNS server the user saved: a documentation address.
desktop_dns_server=198.51.100.53
desktop_made_system_root=
# The desktop user: the same unprivileged user the queries come from.
desktop_user=$(getent passwd "$service_client_uid" | cut -d: -f1)

# Installs what `cmake --install` lays out under /opt/duskway, the signed
# application bundle at its required location there, and the polkit actions,
# on file systems of this mount namespace only; makes the preference folder's
# mount point when the machine has none.
desktop_install() {
    mount -t tmpfs -o mode=0755 tmpfs /opt
    cmake --install "$service_build_dir" >"$service_work/install.log"
    # The build's bundle is the signed one; the extension runs from inside it.
    rm -rf "$desktop_app"
    cp -a "$service_build_dir/Duskway.app" "$desktop_app"
    mount -t tmpfs -o mode=0755 tmpfs /usr/share/polkit-1/actions
    install -m 0644 "$desktop_prefix"/share/polkit-1/actions/*.policy /usr/share/polkit-1/actions/
    if [ ! -d "$desktop_system_root" ]; then
        mkdir -m 0755 "$desktop_system_root"
        desktop_made_system_root=1
    fi
}

# Undoes what desktop_install left on the machine's own file system: the empty
# mount point of the preference folder, when the demo made it.
desktop_uninstall() {
    desktop_uninstall_state_folder
    [ -n "$desktop_made_system_root" ] || return 0
    umount "$desktop_system_root" 2>/dev/null || true
    rmdir "$desktop_system_root" 2>/dev/null || true
}

# Waits until `command...` succeeds, at most `seconds`.
desktop_wait() {  # seconds what command...
    local seconds=$1 deadline=$((SECONDS + $1)) what=$2
    shift 2
    until "$@" >/dev/null 2>&1; do
        [ "$SECONDS" -lt "$deadline" ] || service_fail "$what did not come within $seconds s"
        sleep 0.2
    done
}

# A system bus of the namespace's own (its socket is in the demo's /run) and
# polkit's daemon on it, with one local rule: no login manager runs here to
# mark the desktop user's session active, so the rule gives that user what the
# preference writer's action gives an active local session.
desktop_start_system_bus() {
    mkdir -p /run/dbus
    dbus-daemon --system --nofork --nopidfile >"$service_work/system-bus.log" 2>&1 &
    service_track $! "system bus"
    desktop_wait 10 "the system bus" test -S /run/dbus/system_bus_socket
    mount -t tmpfs -o mode=0755 tmpfs /etc/polkit-1/rules.d
    cat >/etc/polkit-1/rules.d/50-duskway-demo.rules <<RULES
// The demo's desktop user stands for the active local session.
polkit.addRule(function(action, subject) {
    if (action.id == "io.ombrix.duskway.preference-writer" && subject.user == "$desktop_user") {
        return polkit.Result.YES;
    }
});
RULES
    /usr/lib/polkit-1/polkitd --no-debug >"$service_work/polkitd.log" 2>&1 &
    service_track $! polkitd
    desktop_wait 20 "polkit" pkaction --action-id io.ombrix.duskway.preference-writer
}

# Runs a command as the desktop user with the session's environment only.
desktop_as_user() {
    setpriv --reuid="$service_client_uid" --regid="$service_client_gid" --clear-groups \
        env -i "${desktop_environment[@]}" "$@"
}

# The same for a program started with `&`: it takes the place of the
# background shell, so that $! is the program's own pid, which the demo stops.
desktop_spawn_as_user() { exec setpriv --reuid="$service_client_uid" --regid="$service_client_gid" --clear-groups \
    env -i "${desktop_environment[@]}" "$@"; }

# The desktop session: a virtual X server, a session bus, and a panel tray that
# shows the application's icon. The X server keeps its lock and socket files in
# a /tmp of its own; its clients reach it through its abstract socket, which
# exists only in the demo's network namespace.
desktop_start_session() {
    local home=$service_work/desktop
    mkdir -m 0700 "$home" "$home/runtime"
    chown "$service_client_uid:$service_client_gid" "$home" "$home/runtime"
    desktop_display=:0
    desktop_environment=(HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/runtime"
        DISPLAY="$desktop_display" DBUS_SESSION_BUS_ADDRESS="unix:path=$home/runtime/bus"
        PATH=/usr/bin:/bin LANG=C.UTF-8 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory)
    unshare --mount sh -c 'mount -t tmpfs -o mode=1777 tmpfs /tmp && exec "$@"' sh \
        setpriv --reuid="$service_client_uid" --regid="$service_client_gid" --clear-groups \
        env -i "${desktop_environment[@]}" Xvfb "$desktop_display" -screen 0 1024x768x24 -nolisten tcp \
        >"$service_work/Xvfb.log" 2>&1 &
    service_track $! Xvfb
    desktop_wait 20 "the X server" desktop_as_user xdotool getdisplaygeometry
    desktop_spawn_as_user dbus-daemon --session --nofork --address="unix:path=$home/runtime/bus" \
        >"$service_work/session-bus.log" 2>&1 &
    service_track $! "session bus"
    desktop_wait 10 "the session bus" test -S "$home/runtime/bus"
    desktop_spawn_as_user trayer --edge top --align right --widthtype request --height 32 --SetDockType false \
        --transparent false --tint 0xffffff >"$service_work/trayer.log" 2>&1 &
    service_track $! "panel tray"
    desktop_wait 10 "the panel tray" desktop_as_user xdotool search --onlyvisible --class trayer
    desktop_home=$home
}

# The user's defaults as the application keeps them once this build's
# extension is set up and a DNS server was saved in the Preferences window.
# The demo runs the extension itself, so it skips the set-up (pkexec, the
# installer and the systemd service it restarts) and records its outcome.
desktop_seed_defaults() {  # dns-server
    local build file=$desktop_home/.config/io.ombrix.duskway.json
    build=$(sed -n 's/.*"CFBundleVersion": *"\([^"]*\)".*/\1/p' "$desktop_app/Contents/Info.json")
    [ -n "$build" ] || service_fail "no CFBundleVersion in $desktop_app/Contents/Info.json"
    desktop_as_user mkdir -m 0700 -p "$desktop_home/.config"
    printf '{"DuskwayApprovedExtensionBuild": "%s", "HostUpstreamPreferences.upstream": {"upstreamHost": "%s", "upstreamPort": 53}}\n' \
        "$build" "$1" | desktop_as_user tee "$file" >/dev/null
    desktop_as_user chmod 0600 "$file"
}

desktop_start_app() {  # [log-name]
    desktop_app_log=$service_work/${1:-Duskway}.log
    install -d -m 0755 -o "$service_client_uid" -g "$service_client_gid" "$service_work/screenshots"
    desktop_spawn_as_user "$desktop_program" >"$desktop_app_log" 2>&1 &
    desktop_app_pid=$!
    service_track "$desktop_app_pid" "Duskway (menu-bar application)"
    desktop_wait 30 "the application's icon in the tray" desktop_tray_icon
}

# The status icon in the tray (the indicator library's fallback where no
# indicator host runs); the application's other windows are of class Duskway.
desktop_tray_icon() { desktop_as_user xdotool search --onlyvisible --class io.ombrix.duskway 2>/dev/null | head -n 1 | grep .; }

desktop_windows() { desktop_as_user xdotool search --onlyvisible --class Duskway 2>/dev/null || true; }

# The application's shown window whose title is `title` (an alert has none).
desktop_window_named() {  # title
    local window
    for window in $(desktop_windows); do
        if [ "$(desktop_as_user xdotool getwindowname "$window" 2>/dev/null)" = "$1" ]; then
            echo "$window"
            return 0
        fi
    done
    return 1
}

# The menu as the application exports it to a panel (the D-Bus menu of its
# indicator), one item a line: depth (0 for the top), whether it can be chosen,
# whether it is checked, whether it is shown, whether it is a separator, and its
# title, separated by tabs.
desktop_menu_items() {
    desktop_as_user gdbus call --session --dest io.ombrix.duskway \
        --object-path /org/ayatana/NotificationItem/io_ombrix_duskway/Menu \
        --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' |
        sed 's/<(/\n/g' | awk '
            NR == 1 { next }  # the root item, which holds the top level
            {
                label = ""
                if (match($0, "\047label\047: <[\"\047].*[\"\047]>}")) label = substr($0, RSTART + 11, RLENGTH - 14)
                shown = $0 !~ "\047visible\047: <false>"
                separator = $0 ~ "\047type\047: <\047separator\047>"
                usable = shown && !separator && $0 !~ "\047enabled\047: <false>"
                printf "%d\t%d\t%d\t%d\t%d\t%s\n", depth, usable, $0 ~ "\047toggle-state\047: <1>", shown, separator, label
                if ($0 ~ /\[ *$/) { depth++; next }  # its items follow
                closed = gsub(/\]\)>/, "&")
                depth -= closed - 1
            }'
}

# The shown items, a submenu's indented, "[x] " before a checked one.
desktop_menu_lines() {
    desktop_menu_items | awk -F '\t' '$4 && !$5 { printf "%*s%s%s\n", 3 * $1, "", $3 ? "[x] " : "", $6 }'
}

desktop_show_menu() {  # heading
    service_say "$1 (its items as exported to a panel):"
    desktop_menu_lines | sed 's/^/     | /'
}

# Waits until the menu shows `text` (with "--gone": until it no longer does).
desktop_wait_for_menu() {  # [--gone] text seconds
    local want=0
    [ "$1" = --gone ] && { want=1; shift; }
    local deadline=$((SECONDS + $2)) found
    while :; do
        found=1
        desktop_menu_lines 2>/dev/null | grep -qF "$1" && found=0
        [ "$found" -eq "$want" ] && return 0
        service_alive "$desktop_app_pid" || service_fail "the application ended; its log: $desktop_app_log"
        [ "$SECONDS" -lt "$deadline" ] ||
            service_fail "the menu $([ "$want" = 1 ] && echo "still showed" || echo "did not show") \"$1\" after $2 s ($desktop_app_log)"
        sleep 0.5
    done
}

# Clicks the icon in the tray, as a user does, and waits for the menu.
desktop_pop_menu() {
    local icon
    icon=$(desktop_tray_icon) || service_fail "the application's icon is not in the tray"
    desktop_as_user xdotool mousemove --window "$icon" 16 15 click 1
    desktop_wait 10 "the application's menu" desktop_window_named Duskway
    sleep 0.3
}

# Saves the shown part of the screen that `window` covers, as
# screenshots/<name>.png (with the shown submenus when `extra` is given: the
# rectangle holding every window of the application that is shown).
desktop_screenshot() {  # name window...
    local name=$1 window x y w h left=100000 top=100000 right=0 bottom=0
    shift
    for window in "$@"; do
        eval "$(desktop_as_user xdotool getwindowgeometry --shell "$window" | grep -E '^(X|Y|WIDTH|HEIGHT)=')"
        x=$X y=$Y w=$WIDTH h=$HEIGHT
        [ "$x" -lt "$left" ] && left=$x
        [ "$y" -lt "$top" ] && top=$y
        [ $((x + w)) -gt "$right" ] && right=$((x + w))
        [ $((y + h)) -gt "$bottom" ] && bottom=$((y + h))
    done
    desktop_as_user import -window root -crop "$((right - left))x$((bottom - top))+$left+$top" +repage \
        "$service_work/screenshots/$name.png"
    desktop_screenshots+=("$name.png")
    service_say "screenshot: $name.png"
}
desktop_screenshots=()

# Pops the menu up, saves it as `name` and closes it again.
desktop_screenshot_menu() {  # name
    desktop_pop_menu
    desktop_screenshot "$1" "$(desktop_window_named Duskway)"
    desktop_as_user xdotool key Escape
    sleep 0.3
}

# Chooses an item in the popped-up menu with the keyboard, as a user can: Down
# until the item (GTK skips what cannot be chosen), and for an item of a
# submenu, Right (which opens it on its first item), Down until the item; then
# Return. The positions come from the exported menu.
desktop_choose() {  # title [title-in-its-submenu]
    local positions top inner keys=() i
    positions=$(desktop_menu_items | awk -F '\t' -v t1="$1" -v t2="${2:-}" '
        $1 == 0 { inside = 0; if ($2) n++; if ($2 && $6 == t1) { top = n; inside = 1 }; next }
        $1 == 1 && inside { if ($2) m++; if ($2 && $6 == t2) sub_ = m }
        END { if (!top || (t2 != "" && !sub_)) exit 1; print top, sub_ + 0 }') ||
        service_fail "the menu has no item \"$1${2:+ › $2}\" that can be chosen"
    read -r top inner <<<"$positions"
    for ((i = 0; i < top; i++)); do keys+=(Down); done
    if [ -n "${2:-}" ]; then
        keys+=(Right)
        for ((i = 1; i < inner; i++)); do keys+=(Down); done
    fi
    desktop_pop_menu
    desktop_as_user xdotool key --delay 100 "${keys[@]}"
    sleep 0.3
    service_say "chose ${1}${2:+ › $2}: clicked the tray icon, then the keys ${keys[*]} Return"
    desktop_as_user xdotool key Return
}

# Waits for the application's alert (its window has no title), saves it as
# `screenshot-name` and clicks the `first` or `second` button: the alert's
# buttons share the row at its bottom edge, the first on the left half, the
# second on the right; then waits for the alert to close.
desktop_click_alert() {  # message first|second screenshot-name
    local alert x
    desktop_wait 20 "the alert \"$1\"" desktop_window_named ""
    alert=$(desktop_window_named "")
    sleep 0.3
    desktop_screenshot "$3" "$alert"
    eval "$(desktop_as_user xdotool getwindowgeometry --shell "$alert" | grep -E '^(WIDTH|HEIGHT)=')"
    x=$((WIDTH / 4))
    [ "$2" = first ] || x=$((WIDTH * 3 / 4))
    desktop_as_user xdotool mousemove --window "$alert" "$x" $((HEIGHT - 18)) click 1
    desktop_wait 10 "the alert \"$1\" to close" desktop_no_alert
}

desktop_no_alert() { ! desktop_window_named "" >/dev/null; }

# Answers a confirmation the application logs with its answer: "Continue" is
# the first button, the other one the second.
desktop_answer_alert() {  # message button screenshot-name
    desktop_click_alert "$1" "$([ "$2" = Continue ] && echo first || echo second)" "$3"
    desktop_wait 10 "the answer to the alert" grep -qF "Confirmation: $1; approved=$([ "$2" = Continue ] && echo 1 || echo 0)" \
        "$desktop_app_log"
}

# Opens the Preferences window from the menu and saves it.
desktop_open_preferences() {  # screenshot-name
    local window
    desktop_choose "Preferences…"
    desktop_wait 10 "the Preferences window" desktop_window_named "Duskway — Preferences"
    window=$(desktop_window_named "Duskway — Preferences")
    sleep 0.5
    desktop_screenshot "$1" "$window"
}

# Quit Duskway, the menu's last item, answered "Disable and Quit" (the alert's
# first button) and saved as `screenshot-name`; waits at most `seconds` for
# the application to end and fails unless it ended with status 0.
# Sets desktop_quit_status and desktop_quit_seconds.
desktop_quit() {  # screenshot-name seconds
    local status=0 started=$SECONDS deadline=$((SECONDS + $2))
    desktop_choose "Quit Duskway"
    desktop_click_alert "Quit and disable Duskway?" first "$1"
    service_say "answered \"Disable and Quit\""
    while service_alive "$desktop_app_pid" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.2; done
    service_alive "$desktop_app_pid" && service_fail "the application did not quit within $2 s ($desktop_app_log)"
    wait "$desktop_app_pid" || status=$?
    desktop_quit_status=$status
    desktop_quit_seconds=$((SECONDS - started))
    [ "$status" -eq 0 ] || service_fail "the application ended with status $status ($desktop_app_log)"
}

# Keeps the screenshots beside the build, where they outlive the demo's folder.
desktop_keep_screenshots() {
    local folder=$service_build_dir/demo-screenshots
    [ "${#desktop_screenshots[@]}" -gt 0 ] || return 0
    rm -rf "$folder"
    mkdir -p "$folder"
    cp "$service_work/screenshots/"*.png "$folder/"
    service_say "screenshots in $folder: ${desktop_screenshots[*]}"
}

# The extension's set-up as the application does it, on this namespace's file
# systems only: the packaged service unit in /etc/systemd/system, the
# extension's Tor state folder, and a service manager. No systemd runs here,
# so systemctl is scripts/lib/systemctl-standin (bound over /usr/bin/systemctl
# in this mount namespace): systemd's argument parsing and its Type=notify
# start, no sandboxing. The extension the demo started earlier from the bundle
# is what the packaged unit runs, so the stand-in takes it as that unit's
# running main process.
desktop_made_state_folder=
desktop_service_manager() {
    local state=$service_work/systemd wrapper=$service_work/systemctl
    [ -e /usr/bin/systemctl ] || service_fail "no /usr/bin/systemctl to stand in for (Debian's systemd package)"
    mkdir -m 0755 "$state"
    printf '#!/bin/sh\nexport SYSTEMCTL_STANDIN_ROOT=/ SYSTEMCTL_STANDIN_STATE=%s\nexec /usr/bin/python3 %s "$@"\n' \
        "$state" "$service_repo/scripts/lib/systemctl-standin" >"$wrapper"
    chmod 0755 "$wrapper"
    mount --bind "$wrapper" /usr/bin/systemctl
    mount -t tmpfs -o mode=0755 tmpfs /etc/systemd/system
    install -m 0644 "$service_repo/packaging/duskway-provider.service" /etc/systemd/system/
    systemctl daemon-reload
    systemctl enable duskway-provider.service 2>/dev/null
    printf '%s %s\n' "$service_provider_pid" "$(awk '{ print $22 }' "/proc/$service_provider_pid/stat")" \
        >"$state/duskway-provider.service.pid"
    # The manager's environment, as `systemctl set-environment` gives every unit:
    # the installed extension's tor joins the loopback network too.
    systemctl set-environment "DUSKWAY_TOR_CLIENT_OPTIONS=$service_tornet/client-options"
    desktop_service_log=$state/duskway-provider.service.log
    # The extension's Tor state folder, which the installer checks or makes:
    # a folder of the demo's, bound where the unit names it.
    if [ ! -d /var/lib/duskway-provider ]; then
        mkdir -m 0700 /var/lib/duskway-provider
        desktop_made_state_folder=1
    fi
    mkdir -m 0700 "$service_work/provider-state"
    chown "$service_user:" "$service_work/provider-state"
    mount --bind "$service_work/provider-state" /var/lib/duskway-provider
    # Set-up needs an administrator: the demo's user stands for one who authenticated.
    cat >/etc/polkit-1/rules.d/60-duskway-demo-installer.rules <<RULES
// The demo's desktop user stands for an administrator who authenticated.
polkit.addRule(function(action, subject) {
    if (action.id == "io.ombrix.duskway.extension-installer" && subject.user == "$desktop_user") {
        return polkit.Result.YES;
    }
});
RULES
    desktop_wait 10 "polkit's new rule" test -s /etc/polkit-1/rules.d/60-duskway-demo-installer.rules
}

# The installed extension's main process, when one runs.
desktop_service_pid() {
    local pid started
    read -r pid started 2>/dev/null <"$service_work/systemd/duskway-provider.service.pid" || return 1
    [ "$(awk '{ print $22 }' "/proc/$pid/stat" 2>/dev/null)" = "$started" ] && echo "$pid"
}

# One of the host's extension commands as the desktop user; its lines, its status.
desktop_extension_command() {  # flag
    local output status=0
    output=$(desktop_as_user "$desktop_program" "$1" 2>&1) || status=$?
    sed 's/^/     | /' <<<"$output"
    return "$status"
}

# Waits until the installed extension's log holds `count` lines that match.
desktop_wait_for_service_log() {  # pattern count seconds
    local deadline=$((SECONDS + $3))
    until [ "$(grep -cE "$1" "$desktop_service_log" 2>/dev/null || true)" -ge "$2" ]; do
        [ "$SECONDS" -lt "$deadline" ] || service_fail "no \"$1\" in the installed extension's log after $3 s"
        sleep 0.2
    done
}

desktop_uninstall_state_folder() {
    umount /var/lib/duskway-provider 2>/dev/null || true
    [ -z "$desktop_made_state_folder" ] || rmdir /var/lib/duskway-provider 2>/dev/null || true
}
