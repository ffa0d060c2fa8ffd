#!/usr/bin/env bash
# The MSI installed by wine's msiexec: the three files land in "C:\Program Files\quillmark", the
# installed quillmark.exe runs, an uninstall removes them again.
# Usage: msi_install_test.sh WINE MSI VERSION   (WINEPREFIX from the environment)
set -uo pipefail
wine=$1 msi=$2 version=$3
dir="$WINEPREFIX/drive_c/Program Files/quillmark"
fail() { echo "msi_install_test: $*"; exit 1; }

[ -f "$msi" ] || fail "no MSI at $msi"
"$wine" msiexec /i "$msi" /qn || fail "msiexec /i failed ($?)"
for f in quillmark.exe tracker.conf README-windows.txt; do
  [ -f "$dir/$f" ] || fail "$f not installed in $dir"
done
grep -q '^SERVERURI ' "$dir/tracker.conf" || fail "tracker.conf is not the sample"
grep -q 'auditpol' "$dir/README-windows.txt" || fail "README-windows.txt lacks the audit policy"
out=$("$wine" "$dir/quillmark.exe" --version) || fail "installed quillmark.exe does not run"
[ "$out" = "quillmark $version" ] || fail "installed quillmark.exe says '$out'"
"$wine" msiexec /x "$msi" /qn || fail "msiexec /x failed ($?)"
[ ! -e "$dir/quillmark.exe" ] || fail "quillmark.exe left after uninstall"
echo "msi_install_test: installed, ran and removed"
