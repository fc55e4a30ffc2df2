#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR with prefix /usr and checks what landed there: the
# exact list of files with their modes (a missing, extra or wrongly permitted file fails), the
# packaging files and LICENSE byte for byte, the installed agent's version line, and the
# installed unit under systemd-analyze verify (its ExecStart pointed at the installed agent).
# Exits 77 (skipped) when systemd-analyze is missing, after the files have passed.
# Usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
cmake=$1 build=$2 src=$3 version=$4

work=$(mktemp -d /tmp/bm_install.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
fail() {
  echo "install_test: $*" >&2
  exit 1
}

DESTDIR=$root "$cmake" --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }

cat >"$work/want" <<'LIST'
0644 usr/lib/systemd/system/du-derur-uvadu.service
0644 usr/share/doc/du-derur-uvadu/LICENSE
0644 usr/share/doc/du-derur-uvadu/du-derur-uvadu.default
0750 usr/lib/du-derur-uvadu/bm-dump
0755 usr/sbin/du-derur-uvadu
LIST
(cd "$root" && find . ! -type d -printf '%#m %P\n') | sort -k 2 >"$work/got"
sort -k 2 "$work/want" >"$work/want.sorted"
diff -u "$work/want.sorted" "$work/got" >&2 ||
  fail "installed files differ from the list above (-: expected, +: installed)"

for pair in packaging/du-derur-uvadu.service:usr/lib/systemd/system/du-derur-uvadu.service \
            packaging/du-derur-uvadu.default:usr/share/doc/du-derur-uvadu/du-derur-uvadu.default \
            LICENSE:usr/share/doc/du-derur-uvadu/LICENSE; do
  cmp "$src/${pair%%:*}" "$root/${pair#*:}" >&2 || fail "${pair#*:} is not ${pair%%:*}"
done
if grep -v '^#' "$root/usr/share/doc/du-derur-uvadu/du-derur-uvadu.default" | grep -q .; then
  fail "the example environment file sets a value"
fi

agent=$root/usr/sbin/du-derur-uvadu
line=$("$agent" -version 2>&1) || fail "the installed agent's -version failed: $line"
[ "$line" = "du-derur-uvadu version $version" ] ||
  fail "the installed agent printed \"$line\", not \"du-derur-uvadu version $version\""

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "install_test: files checked; systemd-analyze missing, the unit is not verified" >&2
  exit 77
fi
installed=$root/usr/lib/systemd/system/du-derur-uvadu.service
grep -q '^ExecStart=/usr/sbin/du-derur-uvadu$' "$installed" ||
  fail "the unit does not start /usr/sbin/du-derur-uvadu"
unit=$work/du-derur-uvadu.service
sed "s|^ExecStart=/usr/sbin/du-derur-uvadu$|ExecStart=$agent|" "$installed" >"$unit"
# Unknown keys and unparsable values are only warnings to systemd-analyze: any line about the
# unit fails the test too.
rc=0
systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || rc=$?
if [ "$rc" != 0 ] || grep -q 'du-derur-uvadu\.service' "$work/verify.log"; then
  cat "$work/verify.log" >&2
  fail "systemd-analyze verify found fault with the unit (exit code $rc)"
fi
echo "install_test: $(wc -l <"$work/got") files, modes and contents as listed; the unit verified"
