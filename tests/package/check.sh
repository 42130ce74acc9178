#!/usr/bin/env bash
# Builds the .deb from a build folder's install rules and checks it the way Debian's tools do:
# the files it must carry, desktop-file-validate on its launcher and lintian without errors.
# Usage: check.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
for tool in cpack dpkg-deb desktop-file-validate lintian; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done
work=$(mktemp -d /tmp/qorv-package-XXXXXX)
trap 'rm -rf "$work"' EXIT

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
deb=$(ls "$work"/out/*.deb)
dpkg-deb -x "$deb" "$work/root"
status=0
for f in usr/bin/qorv-companion usr/bin/qorv-replay \
  usr/share/applications/qorv-companion.desktop \
  usr/share/icons/hicolor/256x256/apps/qorv-companion.png \
  usr/share/doc/qorv-companion/copyright usr/share/doc/qorv-companion/changelog.gz; do
  [ -e "$work/root/$f" ] || { echo "the package lacks $f"; status=1; }
done
section=$(dpkg-deb -f "$deb" Section)
[ "$section" = utils ] || { echo "section $section"; status=1; }

echo "== desktop-file-validate"
desktop-file-validate "$work/root/usr/share/applications/qorv-companion.desktop" || status=1
echo "== lintian"
rc=0
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || rc=$?
# As root lintian warns that it should not run so; the tags are what counts.
grep -v 'root privileges' "$work/lintian.log" || true
[ "$rc" -eq 0 ] || status=1
exit $status
