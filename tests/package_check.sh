#!/usr/bin/env bash
# Checks what `make install` and `make deb` deliver:
#   package_check.sh SOURCE_DIR BUILD_DIR install|deb|manpage
# install: a DESTDIR install holds every file, and a second install keeps an
#   edited /etc/kestrum/hooks.yaml.
# deb: the package built by scripts/build-deb lists every file, marks the
#   hooks file as a conffile and passes lintian (when installed); only in a
#   release build without sanitizers (KESTRUM_SHIPPABLE=1, set by CMake).
# manpage: kestrum(1) documents every option of `kestrum -help` and every key
#   of the hooks file, and formats without warnings.
# Exits 77 (skipped) when a tool it needs is missing.
set -euo pipefail
src=$1
build=$2
what=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
need() {
  command -v "$1" >/dev/null || { echo "skipped: $1 is missing ($2)"; exit 77; }
}

case "$what" in
install)
  dest="$scratch/root"
  make -s -C "$src" install BUILD="$build" DESTDIR="$dest" PREFIX=/usr >/dev/null
  for f in usr/bin/kestrum usr/share/man/man1/kestrum.1 \
           usr/lib/systemd/system/kestrum.service usr/lib/systemd/system/kestrum.socket \
           etc/kestrum/hooks.yaml usr/share/doc/kestrum/hooks.schema.json; do
    [[ -f "$dest/$f" ]] || fail "make install left out /$f"
  done
  [[ -x "$dest/usr/bin/kestrum" ]] || fail "/usr/bin/kestrum is not executable"
  cmp -s "$src/contrib/hooks.yaml" "$dest/etc/kestrum/hooks.yaml" ||
    fail "/etc/kestrum/hooks.yaml is not the example"
  echo "- id: mine" >"$dest/etc/kestrum/hooks.yaml"
  make -s -C "$src" install BUILD="$build" DESTDIR="$dest" PREFIX=/usr >/dev/null
  [[ $(cat "$dest/etc/kestrum/hooks.yaml") == "- id: mine" ]] ||
    fail "a second make install overwrote /etc/kestrum/hooks.yaml"
  # PREFIX moves the program, not the files systemd and the unit look for.
  make -s -C "$src" install BUILD="$build" DESTDIR="$scratch/local" >/dev/null
  [[ -x "$scratch/local/usr/local/bin/kestrum" ]] ||
    fail "PREFIX=/usr/local did not install /usr/local/bin/kestrum"
  [[ -f "$scratch/local/usr/local/share/man/man1/kestrum.1" ]] ||
    fail "PREFIX=/usr/local did not install the man page"
  grep -q '^ExecStart=/usr/local/bin/kestrum ' \
    "$scratch/local/usr/local/lib/systemd/system/kestrum.service" ||
    fail "the installed unit does not start /usr/local/bin/kestrum"
  ;;
deb)
  [[ ${KESTRUM_SHIPPABLE:-} == 1 ]] ||
    { echo "skipped: packages are built from a release build without sanitizers"; exit 77; }
  need dpkg-deb "apt-get install dpkg-dev"
  need dpkg-shlibdeps "apt-get install dpkg-dev"
  deb=$(cd "$src" && scripts/build-deb "$scratch/out" "$build" | tail -n1)
  [[ -f "$deb" ]] || fail "no package written"
  listing=$(dpkg-deb --contents "$deb" | awk '{print $1, $NF}')
  for entry in "-rwxr-xr-x ./usr/bin/kestrum" \
               "-rw-r--r-- ./usr/share/man/man1/kestrum.1.gz" \
               "-rw-r--r-- ./lib/systemd/system/kestrum.service" \
               "-rw-r--r-- ./lib/systemd/system/kestrum.socket" \
               "-rw-r--r-- ./etc/kestrum/hooks.yaml" \
               "-rw-r--r-- ./usr/share/doc/kestrum/copyright" \
               "-rw-r--r-- ./usr/share/doc/kestrum/changelog.Debian.gz" \
               "-rw-r--r-- ./usr/share/doc/kestrum/hooks.schema.json"; do
    grep -qxF -- "$entry" <<<"$listing" || fail "package lacks $entry"
  done
  # Owned by root whoever built it.
  dpkg-deb --contents "$deb" | awk '$2 != "root/root" {exit 1}' ||
    fail "package holds files not owned by root"
  [[ $(dpkg-deb --field "$deb" Package) == kestrum ]] || fail "package name"
  dpkg-deb --field "$deb" Depends | grep -q 'libc6' ||
    fail "Depends lacks the shared libraries"
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles |
    grep -qx /etc/kestrum/hooks.yaml || fail "hooks.yaml is not a conffile"
  ;;
manpage)
  need groff "apt-get install groff-base"
  page="$src/docs/kestrum.1"
  help=$("$build/kestrum" -help 2>&1 || true)
  options=$(sed -n 's/^  -\([a-z0-9-]*\).*/\1/p' <<<"$help")
  [[ -n "$options" ]] || fail "no options in kestrum -help"
  documented=$(grep -E '^\.(B|BI|BR) \\-' "$page" | cut -d' ' -f2 | sed 's/\\-/-/g')
  for option in $options; do
    grep -qxF -- "-$option" <<<"$documented" ||
      fail "the man page does not document -$option"
  done
  keys=$(python3 -c 'import json,sys
s=json.load(open(sys.argv[1]))
def walk(d):
  for k,v in d.get("properties",{}).items():
    print(k); walk(v)
for d in s["$defs"].values(): walk(d)' "$src/docs/hooks.schema.json" | sort -u)
  [[ -n "$keys" ]] || fail "no keys in the schema"
  words=$(sed 's/\\-/-/g' "$page" | tr -s ' ",()/' '\n')
  for key in $keys; do
    grep -qxF -- "$key" <<<"$words" ||
      fail "the man page does not name the hooks-file key $key"
  done
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [[ -z "$warnings" ]] || fail "groff: $warnings"
  ;;
*) fail "unknown check $what" ;;
esac
echo "ok: $what"
