#!/usr/bin/env bash
# The MSI under wine's msiexec: a version of it is installed first (built here from the same
# sources, with an older version number), its tracker.conf edited; the build's MSI then upgrades
# it in place (one product afterwards, the new quillmark.exe registered as the service, the edited
# configuration kept), and removing it takes the program and its service away but leaves the
# configuration. The MSI's tables say that the configuration folder is for administrators only.
# Usage: msi_install_test.sh WINE MSI VERSION BUILD-MSI-SCRIPT EXE CONF README
#   (WINEPREFIX from the environment)
set -uo pipefail
wine=$1 msi=$2 version=$3 build_msi=$4 exe=$5 conf=$6 readme=$7
dir="$WINEPREFIX/drive_c/Program Files/quillmark"
data="$WINEPREFIX/drive_c/ProgramData/quillmark"
fail() { echo "msi_install_test: $*"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

[ -f "$msi" ] || fail "no MSI at $msi"
# The version upgraded from: 0.3.0, or one just below the build's when that is 0.3.0 or older.
previous=0.3.0
if [ "$(printf '%s\n%s\n' "$version" "$previous" | sort -V | tail -n 1)" = "$previous" ]; then
  IFS=. read -r major minor patch <<<"$version"
  if [ "$patch" -gt 0 ]; then previous=$major.$minor.$((patch - 1)); else previous=$major.$((minor - 1)).99; fi
fi
cp "$exe" "$work/quillmark.exe" && cp "$conf" "$work/tracker.conf" && cp "$readme" "$work/README.txt"
(cd "$work" && "$build_msi" "$previous" quillmark.exe tracker.conf README.txt old.msi) \
  >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the $previous MSI was not built"; }

installed() {
  "$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
    grep -c 'DisplayName.*REG_SZ.*quillmark'
}

"$wine" msiexec /i "$work/old.msi" /qn || fail "msiexec /i of $previous failed ($?)"
for f in quillmark.exe README-windows.txt; do
  [ -f "$dir/$f" ] || fail "$f not installed in $dir"
done
[ -f "$data/tracker.conf" ] || fail "tracker.conf not installed in $data"
grep -q '^SERVERURI ' "$data/tracker.conf" || fail "tracker.conf is not the sample"
printf 'USERNAME edited-by-the-user\n' >>"$data/tracker.conf"
[ "$(installed)" = 1 ] || fail "$previous is not listed as installed"

"$wine" msiexec /i "$msi" /qn || fail "msiexec /i (upgrade to $version) failed ($?)"
[ "$(installed)" = 1 ] || fail "after the upgrade $(installed) versions are installed, not 1"
out=$("$wine" "$dir/quillmark.exe" --version) || fail "installed quillmark.exe does not run"
[ "$out" = "quillmark $version" ] || fail "installed quillmark.exe says '$out' after the upgrade"
grep -q '^USERNAME edited-by-the-user$' "$data/tracker.conf" ||
  fail "the upgrade lost the edited tracker.conf"
grep -q 'auditpol' "$dir/README-windows.txt" || fail "README-windows.txt lacks the audit policy"
service() {
  "$wine" reg query 'HKLM\System\CurrentControlSet\Services\quillmark' /v ImagePath 2>/dev/null |
    tr -d '\r' | grep -i 'ImagePath'
}
service | grep -q 'quillmark.exe.* --service$' ||
  fail "the service is not registered as quillmark.exe --service: '$(service)'"

"$wine" msiexec /x "$msi" /qn || fail "msiexec /x failed ($?)"
[ ! -e "$dir/quillmark.exe" ] || fail "quillmark.exe left after uninstall"
[ "$(installed)" = 0 ] || fail "still listed as installed after removal"
[ -z "$(service)" ] || fail "the service is still registered after removal"
grep -q '^USERNAME edited-by-the-user$' "$data/tracker.conf" ||
  fail "removing quillmark deleted the user's tracker.conf"

# wine keeps no access lists; the MSI's own tables say what Windows applies.
msiinfo export "$msi" MsiLockPermissionsEx | grep -q $'^DataFolder\tDATADIR\tCreateFolder\tD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)' ||
  fail "the configuration folder is not limited to administrators"
rm -rf "$data"
echo "msi_install_test: $previous installed, upgraded to $version keeping tracker.conf, removed"
