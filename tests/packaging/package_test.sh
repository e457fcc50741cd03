#!/usr/bin/env bash
# The Debian package, built by scripts/package from this build's programs and installed with dpkg
# into a staged root (its own dpkg database; maintainer scripts run without chroot and, seeing
# DPKG_ROOT, leave the running system alone): the files, their owners and modes, the units, the
# programs themselves, and a clean removal.
#   package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

source_dir=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_eq() {  # what, got, want
  [ "$2" = "$3" ] || fail "$1: got [$2], want [$3]"
}

deb=$("$source_dir/scripts/package" "$build" "$work/out" --no-lintian | tail -n 1)
[ -f "$deb" ] || { echo "FAIL: no package at [$deb]" >&2; exit 1; }
expect_eq "file name" "$(basename "$deb")" "tavrin-relay_1.0.0_$(dpkg --print-architecture).deb"
expect_eq "package" "$(dpkg-deb -f "$deb" Package)" "tavrin-relay"
expect_eq "version" "$(dpkg-deb -f "$deb" Version)" "1.0.0"
case "$(dpkg-deb -f "$deb" Depends)" in
  *libssl3*libstdc++6*init-system-helpers*) ;;
  *) fail "depends: $(dpkg-deb -f "$deb" Depends)" ;;
esac

# Every file of the package, with its mode and owner (directories apart).
listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
want="-rw-r--r-- root/root ./lib/systemd/system/tavrin-connector.service
-rw-r--r-- root/root ./lib/systemd/system/tavrin-relay.service
-rw-r--r-- root/root ./usr/share/doc/tavrin-relay/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tavrin-relay/copyright
-rw-r--r-- root/root ./usr/share/man/man1/tavrin-connector.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/tavrin-relay.1.gz
-rwxr-xr-x root/root ./usr/bin/tavrin-connector
-rwxr-xr-x root/root ./usr/bin/tavrin-relay"
expect_eq "contents" "$listing" "$want"
dirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") {print}')
expect_eq "directories other than 0755 root/root" "$dirs" ""

root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg_staged() {
  dpkg --root="$root" --force-not-root --force-script-chrootless --force-depends --log=/dev/null "$@"
}
dpkg_staged --install "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "dpkg --install"; }
expect_eq "status" "$(dpkg --root="$root" -s tavrin-relay 2>/dev/null | sed -n 's/^Status: //p')" "install ok installed"

for p in tavrin-relay tavrin-connector; do
  bin="$root/usr/bin/$p"
  unit="$root/lib/systemd/system/$p.service"
  expect_eq "$p mode" "$(stat -c %a "$bin")" "755"
  expect_eq "$p unit mode" "$(stat -c %a "$unit")" "644"
  expect_eq "$p version" "$("$bin" --version | head -n 1)" "$p 1.0.0"
  expect_eq "$p unit" "$(cat "$unit")" "$("$build/cmd/tavrin-unit-file/tavrin-unit-file" "$p" "/usr/bin/$p")"
  for line in "ExecStart=/usr/bin/$p serve --config-dir /var/lib/$p" "StateDirectory=$p" "StateDirectoryMode=0700" \
              "DynamicUser=yes" "WantedBy=multi-user.target"; do
    grep -qxF "$line" "$unit" || fail "$p unit lacks [$line]"
  done
done
grep -qxF "Description=Tavrin Relay (public relay and web manager)" "$root/lib/systemd/system/tavrin-relay.service" ||
  fail "relay unit description"
grep -qxF "Description=Tavrin Connector (home connector and web manager)" \
  "$root/lib/systemd/system/tavrin-connector.service" || fail "connector unit description"
case "$(zcat "$root/usr/share/man/man1/tavrin-connector.1.gz")" in
  *"render           write derived sing-box/frpc configuration for inspection"*) ;;
  *) fail "the connector's manual page does not carry its usage" ;;
esac
# The licence a user can rely on: Apache 2.0 for every file, its full text at the root of the
# source and, in the package, Debian's own copy named by the machine-readable copyright file.
copyright="$root/usr/share/doc/tavrin-relay/copyright"
expect_eq "licence of every file" "$(sed -n '/^Files: \*$/,/^$/s/^License: //p' "$copyright")" "Apache-2.0"
grep -qF '"/usr/share/common-licenses/Apache-2.0"' "$copyright" || fail "copyright does not name Debian's Apache 2.0 text"
cmp -s "$source_dir/LICENSE" /usr/share/common-licenses/Apache-2.0 || fail "LICENSE is not the Apache 2.0 text"
if command -v lintian >/dev/null; then
  tags=$(lintian "$deb" 2>&1 | grep -iE '^[EW]: .*(copyright|licen)' || true)
  expect_eq "lintian on the copyright" "$tags" ""
else
  fail "lintian is not installed (scripts/install-deps installs it)"
fi
expect_eq "changelog" "$(zcat "$root/usr/share/doc/tavrin-relay/changelog.gz" | head -n 1)" \
  "tavrin-relay (1.0.0) unstable; urgency=medium"
# The installed programs see the packaged units as their installed services.
expect_eq "connector apply on the packaged unit" \
  "$(TAVRIN_SYSTEM_ROOT="$root" HOME="$work" "$root/usr/bin/tavrin-connector" apply --config-dir "$work/state" 2>&1 |
    grep -c 'service is not installed' || true)" "0"

dpkg_staged --purge tavrin-relay >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "dpkg --purge"; }
left=$(find "$root" -path "$root/var" -prune -o -type f -print)
expect_eq "files left after purge" "$left" ""

[ "$failures" -eq 0 ] || exit 1
echo "package test passed: $deb"
