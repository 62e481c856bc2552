#!/usr/bin/env bash
# check_tidy_test.sh SOURCE_DIR BUILD_DIR: scripts/check-tidy as CI runs it, on a clean clone.
# The tree names a checked commit of its own history; then, in a clone, each case lands one
# commit after a recorded one and the check must catch (or pass) what landed: a finding in a
# header, in a fuzz target the plain build does not compile, in a source no target compiles,
# and a clean change.
set -euo pipefail
root=$(cd "${1:?source dir}" && pwd)
build=$(cd "${2:?build dir}" && pwd)
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The tree itself: what a clean clone of main starts from.
if [ ! -f "$root/.tidy-checked" ]; then
  fail ".tidy-checked is missing: a run on a clean clone would check nothing that landed"
elif [ "$(git -C "$root" rev-parse --is-shallow-repository)" = true ]; then
  echo "note: a shallow clone; check-tidy checks every file here, so the mark is not looked at"
elif ! git -C "$root" merge-base --is-ancestor "$(tr -d '[:space:]' <"$root/.tidy-checked")" HEAD; then
  fail ".tidy-checked names $(cat "$root/.tidy-checked"), which is not in this history"
fi

work=$(mktemp -d /tmp/coffer-check-tidy-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
clone="$work/clone"
git clone -q --no-checkout "$root" "$clone"
git -C "$clone" checkout -q --detach "$(git -C "$root" rev-parse HEAD)"
# The script under test is the one in the source tree, committed or not.
cp "$root/scripts/check-tidy" "$clone/scripts/check-tidy"
git -C "$clone" -c user.name=t -c user.email=t@t commit -qam "the script under test" --allow-empty
# The build's compile commands, pointed at the clone; no dependency log (a fresh build has one,
# so a header is read through a source that includes it by name).
mkdir -p "$work/build"
sed -e "s#$build#@BUILD@#g" -e "s#$root/#$clone/#g" -e "s#@BUILD@#$build#g" \
  "$build/compile_commands.json" >"$work/build/compile_commands.json"

# A multiplication widened after the fact: a finding of bugprone-implicit-widening-... .
probe='unsigned long TidyProbe(unsigned a) { return a * a; }'
# name | file to change | text appended | what the output must hold | exit status wanted
cases=(
  "a finding in a header|src/util/text.hpp|inline $probe|src/util/text.hpp:.*bugprone-implicit-widening|1"
  "a finding in a fuzz target|fuzz/eth/decode_fuzz.cpp|[[maybe_unused]] static $probe|fuzz/eth/decode_fuzz.cpp:.*bugprone-implicit-widening|1"
  "a source no target compiles|src/util/tidyProbe.cpp|int TidyProbe();|src/util/tidyProbe.cpp is compiled by no target|1"
  "a clean change|src/util/text.cpp|// a comment|check-tidy: passed|0"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name file text want status <<<"$c"
  base=$(git -C "$clone" rev-parse HEAD)
  echo "$base" >"$clone/.tidy-checked"
  git -C "$clone" add .tidy-checked
  git -C "$clone" -c user.name=t -c user.email=t@t commit -q -m recorded
  printf '\n%s\n' "$text" >>"$clone/$file"
  git -C "$clone" add "$file"
  git -C "$clone" -c user.name=t -c user.email=t@t commit -q -m landed
  set +e
  out=$("$clone/scripts/check-tidy" "$work/build" 2>&1)
  got=$?
  set -e
  if [ "$got" != "$status" ] || ! grep -q -e "$want" <<<"$out"; then
    fail "$name: exit $got (want $status), output without /$want/:"
    echo "$out" | awk '{ print "    " $0 }'
  else
    echo "ok: $name"
  fi
  git -C "$clone" reset -q --hard "$base"
  git -C "$clone" clean -qfd
done

[ $failures = 0 ] && echo "check_tidy_test: passed" || echo "check_tidy_test: $failures failed"
[ $failures = 0 ]
