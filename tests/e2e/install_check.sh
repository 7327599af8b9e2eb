#!/bin/sh
# Installs the build into a scratch DESTDIR with the /usr prefix, as the Debian package
# does, and checks the installed tree: every file where it belongs, the installed
# program's --help and the desktop entry accepted by its validator. Then installs it
# under a scratch prefix of its own, where the units and the desktop entry (which name
# the installed program) are checked by systemd's verifier, an instance of the user's
# unit included, and the program installed there answers a call with a greeting that
# only the sound library loaded from its own library directory can convert, and opens
# its options form from the settings library there. Run as root, it also starts the
# installed program with --service as an ordinary user: it writes only under that
# user's data directory, and a desktop start beside it is told that the user's service
# runs. A missing validator skips its check with a note.
#   install_check.sh <build dir> <e2e test program>
set -eu
build=$1
e2e=$2
scratch=$(mktemp -d "${ORVELIN_TEST_TMP:-/tmp}/install-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
dest="$scratch/dest"
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$dest" cmake --install "$build" --prefix /usr >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log" >&2; fail "cmake --install"; }

for f in usr/bin/orvelin usr/lib/orvelin/libtessaly.so usr/lib/orvelin/libsundrel.so \
    usr/lib/systemd/system/orvelin.service usr/lib/systemd/system/orvelin@.service \
    usr/share/applications/orvelin.desktop \
    usr/share/icons/hicolor/scalable/apps/orvelin.svg usr/share/man/man1/orvelin.1.gz \
    "usr/share/orvelin/Orvelin Home.url" usr/share/doc/orvelin/orvelin.html \
    etc/orvelin/orvelin.ini; do
    [ -f "$dest/$f" ] || fail "not installed: /$f"
done
[ -x "$dest/usr/bin/orvelin" ] || fail "/usr/bin/orvelin is not executable"

grep -qx 'ExecStart=/usr/bin/orvelin --service' "$dest/usr/lib/systemd/system/orvelin.service" ||
    fail "the unit does not start the installed program"
grep -qx 'StateDirectory=orvelin' "$dest/usr/lib/systemd/system/orvelin.service" ||
    fail "the unit does not keep the data under /var/lib/orvelin"
grep -qx 'Environment=ORVELIN_HOME=%S/orvelin' "$dest/usr/lib/systemd/system/orvelin.service" ||
    fail "the machine-wide unit does not name its state directory as the data directory"
template="$dest/usr/lib/systemd/system/orvelin@.service"
grep -qx 'ExecStart=/usr/bin/orvelin --service' "$template" ||
    fail "the user's unit does not start the installed program"
grep -qx 'User=%i' "$template" || fail "the user's unit does not run as its instance's user"
if grep -Eq '^(DynamicUser=yes|ProtectHome=(yes|read-only|tmpfs)|StateDirectory=|ProtectSystem=strict)' "$template"; then
    fail "the user's unit takes the user's files away"
fi
grep -qx 'Exec=/usr/bin/orvelin' "$dest/usr/share/applications/orvelin.desktop" ||
    fail "the desktop entry does not start the installed program"
grep -qx 'URL=file:///usr/share/doc/orvelin/orvelin.html' "$dest/usr/share/orvelin/Orvelin Home.url" ||
    fail "the web page shortcut does not name the installed documentation"
grep -q 'systemctl stop orvelin@USER' "$dest/usr/share/doc/orvelin/orvelin.html" ||
    fail "the installed documentation does not say how to stop the user's service"
# An example only: no peer section is in force.
if grep -q '^[[:space:]]*\[' "$dest/etc/orvelin/orvelin.ini"; then
    fail "the access file's example has a section in force"
fi
for section in NAME SYNOPSIS OPTIONS FILES ENVIRONMENT SIGNALS; do
    gzip -dc "$dest/usr/share/man/man1/orvelin.1.gz" | grep -qx "\.SH $section" ||
        fail "the man page has no $section section"
done

help=$("$dest/usr/bin/orvelin" --help) || fail "the installed orvelin --help failed"
case "$help" in
"usage: orvelin [--home DIR] [--service]"*) ;;
*) fail "unexpected --help: $help" ;;
esac

if command -v desktop-file-validate >/dev/null; then
    said=$(desktop-file-validate "$dest/usr/share/applications/orvelin.desktop" 2>&1) ||
        fail "desktop-file-validate: $said"
    [ -z "$said" ] || fail "desktop-file-validate: $said"
else
    echo "note: desktop-file-validate is not installed; the desktop entry was not checked"
fi
opt="$scratch/opt"
cmake --install "$build" --prefix "$opt" >"$scratch/install-opt.log" 2>&1 ||
    { cat "$scratch/install-opt.log" >&2; fail "cmake --install --prefix"; }
[ -f "$opt/etc/orvelin/orvelin.ini" ] || fail "no access file example under the prefix"
grep -qx "ExecStart=$opt/bin/orvelin --service" "$opt/lib/systemd/system/orvelin.service" ||
    fail "the unit does not follow the prefix"
grep -qx "ExecStart=$opt/bin/orvelin --service" "$opt/lib/systemd/system/orvelin@.service" ||
    fail "the user's unit does not follow the prefix"
grep -qx "Exec=$opt/bin/orvelin" "$opt/share/applications/orvelin.desktop" ||
    fail "the desktop entry does not follow the prefix"
grep -qx "URL=file://$opt/share/doc/orvelin/orvelin.html" "$opt/share/orvelin/Orvelin Home.url" ||
    fail "the web page shortcut does not follow the prefix"
if command -v systemd-analyze >/dev/null; then
    # A template is verified through an instance: a copy named as one.
    units="$scratch/units"
    mkdir -p "$units"
    cp "$opt/lib/systemd/system/orvelin@.service" "$units/orvelin@alice.service"
    for unit in "$opt/lib/systemd/system/orvelin.service" "$units/orvelin@alice.service"; do
        said=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify $unit: $said"
        [ -z "$said" ] || fail "systemd-analyze verify $unit: $said"
    done
else
    echo "note: systemd-analyze is not installed; the unit was not checked"
fi

ORVELIN_TEST_EXE="$opt/bin/orvelin" QT_QPA_PLATFORM=offscreen LC_ALL=C TZ=UTC \
    "$e2e" --gtest_filter='Answering.MessageAfterTheGreetingIsStoredAsWaveListedLoggedAndSentToPeers' ||
    fail "the installed program did not answer with its converted greeting"
ORVELIN_TEST_EXE="$opt/bin/orvelin" QT_QPA_PLATFORM=offscreen LC_ALL=C TZ=UTC \
    "$e2e" --gtest_filter='StartUp.SetOptionsWithoutAServiceUnitOpensTheFormWithNoBox' ||
    fail "the installed program did not open its options form from the settings library"
# The installed program as an ordinary user's service, beside a desktop start.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; then
    user=nobody
    uid=$(id -u "$user")
    chmod 755 "$scratch"
    home="$scratch/user-home"
    run="$scratch/user-run"
    mkdir -p "$home" "$run"
    chown "$user" "$home" "$run"
    chmod 700 "$home" "$run"
    lock="@orvelin-install-check-$$"
    stamp="$scratch/stamp"
    touch "$stamp"
    sleep 1
    as_user() {
        # setpriv execs the program itself: a signal sent to the job reaches it.
        exec setpriv --reuid="$uid" --regid="$(id -g "$user")" --clear-groups -- env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$run" \
            ORVELIN_LOCK="$lock" QT_QPA_PLATFORM=offscreen LC_ALL=C TZ=UTC \
            ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
            LSAN_OPTIONS="${LSAN_OPTIONS:-}" "$@"
    }
    data="$home/.local/share/orvelin"
    (as_user "$opt/bin/orvelin" --service) >"$scratch/service.out" 2>&1 &
    service=$!
    i=0
    until grep -qs 'Entering Run Loop' "$data/capilog.txt" || [ $i -ge 300 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    grep -qs 'Entering Run Loop' "$data/capilog.txt" ||
        { kill "$service" 2>/dev/null; cat "$scratch/service.out" >&2; fail "the user's service did not start"; }
    # The same user on the desktop: told that the service runs and how to stop it.
    said=$( (as_user "$opt/bin/orvelin") 2>&1) && { kill "$service"; fail "a desktop start beside the service ran"; }
    case "$said" in
    *"Orvelin is running as a service for this user."*"systemctl stop orvelin@$user"*) ;;
    *) kill "$service"; fail "a desktop start beside the user's service said: $said" ;;
    esac
    # Anyone else: the second-instance text.
    said=$(env -i PATH=/usr/bin:/bin HOME="$scratch/root-home" ORVELIN_LOCK="$lock" \
        QT_QPA_PLATFORM=offscreen LC_ALL=C "$opt/bin/orvelin" 2>&1) &&
        { kill "$service"; fail "a second start by another user ran"; }
    case "$said" in
    *"You are trying to start a second instance of Orvelin"*) ;;
    *) kill "$service"; fail "a start by another user said: $said" ;;
    esac
    kill -TERM "$service"
    wait "$service" || { cat "$scratch/service.out" >&2; fail "the user's service did not end in order"; }
    for f in orvelin.reg capilog.txt "Orvelin Home.url"; do
        [ -f "$data/$f" ] || fail "the user's service did not keep $f in the user's data directory"
    done
    [ "$(stat -c %U "$data/orvelin.reg")" = "$user" ] || fail "the settings are not the user's"
    # Nothing of the user's written anywhere else, but the runtime directory it was given.
    elsewhere=$(find "$home" -mindepth 1 \( -path "$home/.local" -o -path "$home/.local/share" \
        -o -path "$data" -o -path "$data/*" \) -prune -o -print)
    [ -z "$elsewhere" ] || fail "the user's service wrote outside its data directory: $elsewhere"
    elsewhere=$(find /tmp /var/tmp /dev/shm /var/lib -xdev -user "$user" -newer "$stamp" 2>/dev/null |
        grep -v "^$scratch" || true)
    [ -z "$elsewhere" ] || fail "the user's service wrote outside its data directory: $elsewhere"
else
    echo "note: not root (or no setpriv, no user nobody); the service as an ordinary user was not checked"
fi
echo "installed tree checked"
