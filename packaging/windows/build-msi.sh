#!/usr/bin/env bash
# Builds the MSI from quillmark.wxs with wixl, then writes into its tables what wixl cannot:
# - the Configuration component (tracker.conf in %ProgramData%\quillmark) is permanent and never
#   overwritten (Component attributes 0x10 and 0x80), so a user's tracker.conf is kept across
#   upgrades and removal;
# - the configuration folder's access list (MsiLockPermissionsEx): administrators and SYSTEM
#   only, not inherited from %ProgramData% (which every user may read); what the tracker writes
#   there (the spool) inherits it.
# Usage: build-msi.sh VERSION EXE CONF README OUT   (relative paths, from the folder it runs in)
set -euo pipefail
version=$1 exe=$2 conf=$3 readme=$4 out=$5
here=$(cd "$(dirname "$0")" && pwd)
wixl -a x64 -D Version="$version" -D Exe="$exe" -D Conf="$conf" -D Readme="$readme" -o "$out" \
  "$here/quillmark.wxs"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
msiinfo export "$out" Component >"$work/Component.idt"
# Rows start on line 4 (names, types, key); Attributes is the fourth column.
awk -F'\t' 'BEGIN { OFS = "\t" }
  NR > 3 && $1 == "Configuration" { $4 = $4 + 16 + 128 }
  { print }' "$work/Component.idt" >"$work/Component.new"
mv "$work/Component.new" "$work/Component.idt"
printf '%s\n' \
  $'MsiLockPermissionsEx\tLockObject\tTable\tSDDLText\tCondition' \
  $'s72\ts72\ts32\ts0\tS255' \
  $'MsiLockPermissionsEx\tMsiLockPermissionsEx' \
  $'DataFolder\tDATADIR\tCreateFolder\tD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)\t' \
  >"$work/MsiLockPermissionsEx.idt"
msibuild "$out" -i "$work/Component.idt" "$work/MsiLockPermissionsEx.idt"
