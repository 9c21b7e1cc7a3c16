#!/bin/sh
# npm ci in the current folder (a package of the source tree), once per lock
# file. The packages live in the source tree, while each build tree keeps its
# own stamp, so without this the sanitizer tree's build ran npm ci (which
# deletes node_modules first) while the optimised tree's tests were reading
# the same folder. Two trees that call this at once take turns on a lock
# held on the lock file itself; the second then finds the packages in place.
set -eu
exec 9<package-lock.json
flock 9
want=$(sha256sum package-lock.json | cut -d' ' -f1)
mark=node_modules/.quorvane-lock-sha256
if [ -f "$mark" ] && [ "$(cat "$mark")" = "$want" ]; then
  exit 0
fi
"$1" ci --no-audit --no-fund --loglevel=error
echo "$want" > "$mark"
