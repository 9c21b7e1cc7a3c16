#!/bin/sh
# The compiler launcher when ccache is on (cmake/qv_ccache.cmake): runs
#   ccache COMPILER ARGS...
# and, when that made a precompiled header (-o X.gch, or X.pch for clang),
# writes X.gch.sum: a fingerprint of what went into the header, namely its
# command line and the path and contents of every file its depfile names.
# ccache (pch_external_checksum) then keys each unit that uses the header on
# that fingerprint instead of on the header's bytes, which neither GCC nor
# clang writes the same way twice or in two checkouts: without it every such
# unit missed the cache whenever the header was compiled anew, as it is in
# each fresh clone.
#
# QV_TREE is the source tree's folder (set by cmake/qv_ccache.cmake), taken out
# of the fingerprint so that two checkouts of the same files agree.
set -u
export LC_ALL=C

# clang names the header behind a precompiled header as `-Xclang -include
# -Xclang <path>`, and CMake gives that path absolute, in the build folder.
# ccache takes it for an unknown argument and hashes it as it is, so no unit
# using the header ever hit the cache in another checkout. The compile runs in
# the build folder, so the path relative to it names the same file.
n=$#
p1="" p2="" p3=""
while [ "$n" -gt 0 ]; do
  a=$1
  shift
  n=$((n - 1))
  if [ "$p3" = -Xclang ] && [ "$p2" = -include ] && [ "$p1" = -Xclang ]; then
    case "$a" in "$PWD"/*) a=${a#"$PWD"/} ;; esac
  fi
  p3=$p2 p2=$p1 p1=$a
  set -- "$@" "$a"
done

out=""
dep=""
prev=""
for a in "$@"; do
  case "$prev" in
    -o) out=$a ;;
    -MF) dep=$a ;;
  esac
  prev=$a
done

case "$out" in
  *.gch)
    rm -f "$out.sum" "$out.sum.in"
    "$@" || exit $?
    ;;
  *.pch)
    # clang's header records the absolute path of every file it was made
    # from and refuses to load when one is gone: a header taken from the cache
    # would name the checkout that filled the entry, and fail once that
    # checkout is removed. So clang's header is always compiled here, past
    # ccache ($1); its users still hit through the fingerprint below.
    rm -f "$out.sum" "$out.sum.in"
    shift
    "$@" || exit $?
    ;;
  *) exec "$@" ;;
esac

tree=${QV_TREE:-}
strip_tree() {
  if [ -n "$tree" ]; then sed -e "s#$tree/##g" -e "s#$tree#.#g"; else cat; fi
}

{
  printf '%s\n' "$*" | strip_tree
  if [ -n "$dep" ] && [ -f "$dep" ]; then
    # The depfile is "target: dep dep \" lines; each prerequisite once,
    # sorted after the tree's folder is taken out: sorted with it, the tree's
    # own files sort before or after the system's by where the checkout lies.
    sed -e 's/\\$//' -e '1s/^[^:]*://' "$dep" | tr ' ' '\n' | sed '/^$/d' | sort -u |
      while read -r f; do
        if [ -f "$f" ]; then printf '%s %s\n' "$(sha256sum < "$f" | cut -d' ' -f1)" "$f" | strip_tree; fi
      done | sort
  else
    # No depfile: nothing to fingerprint the inputs by, so the header's own
    # bytes stand (a fingerprint that always differs).
    sha256sum < "$out"
  fi
} > "$out.sum.in" &&
  sha256sum < "$out.sum.in" | cut -d' ' -f1 > "$out.sum.tmp" && mv "$out.sum.tmp" "$out.sum"
# The header was made; without a fingerprint (none could be written) ccache
# keys its users on its bytes, which is slower to hit but never wrong. What a
# fingerprint was made of stays beside it (X.gch.sum.in), to compare two
# checkouts by.
exit 0
