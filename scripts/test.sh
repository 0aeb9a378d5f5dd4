#!/bin/bash
# Builds NetServer for Linux and for 32-bit Windows (MinGW-w64 cross build,
# tests under Wine) and runs both test suites; then the sanitizer stages:
# the whole suite under AddressSanitizer + UBSan (asan), the suite under
# ThreadSanitizer (tsan), and the frame reader's libFuzzer target for a
# bounded time (fuzz); then a benchmark smoke run (bench); last the
# commands the README marks as runnable, in a scratch copy (readme). Every
# build stage configures, builds and tests with the CMake presets of the
# same name in CMakePresets.json.
#
#   bash scripts/test.sh
#
# Environment:
#   NETSERVER_SKIP_INSTALL=1   skip the package installation step
#   NETSERVER_BUILD_TYPE=...   CMake build type (default RelWithDebInfo)
#   NETSERVER_TARGETS="..."    which stages to run (default "linux windows asan tsan fuzz bench readme")
#   NETSERVER_FUZZ_SECONDS=N   how long the fuzz stage fuzzes (default 60)
#   JOBS=N                     parallel build and test jobs (default nproc)
#
# Build trees: build/linux and build/windows (the Windows one also holds
# its Wine prefix), build/asan, build/tsan and build/fuzz. Exits non-zero
# when any build or any test fails; a sanitizer report fails its test.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

jobs=${JOBS:-$(nproc)}
build_type=${NETSERVER_BUILD_TYPE:-RelWithDebInfo}
targets=${NETSERVER_TARGETS:-linux windows asan tsan fuzz bench readme}

log() { printf '\n=== %s\n' "$*"; }

# --- Debian packages -----------------------------------------------------------
# The package groups of scripts/install-deps.sh that the chosen targets need.
install_packages() {
  local groups=(build test) target needed
  for target in $targets; do
    case $target in
      windows) groups+=(windows) ;;
      asan | tsan | fuzz) groups+=(sanitizers) ;;
      bench) groups+=(bench) ;;
    esac
  done
  mapfile -t needed < <(printf '%s\n' "${groups[@]}" | sort -u)
  bash "$repo/scripts/install-deps.sh" "${needed[@]}"
}

# --- results -------------------------------------------------------------------
# Results per target, for the summary at the end.
declare -A result=() took=() passed=() failed=() skipped=()

# Counts the results of ctest's JUnit file (ctest --output-junit) as ctest
# does: passed; failed (failed, timed out, or not run, such as a missing
# program); skipped (its SKIP_RETURN_CODE or SKIP_REGULAR_EXPRESSION, or
# disabled). Prints what each skipped test said (its SKIPPED lines).
count_tests() {
  local name=$1 file=$2 counts
  [[ -f $file ]] || return 0
  counts=$(python3 - "$file" <<'PY'
import sys
import xml.etree.ElementTree as ET

passed = failed = skipped = 0
said = []
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    status = case.get("status")
    skip = case.find("skipped")
    reason = skip.get("message", "") if skip is not None else ""
    if status == "run" and case.find("failure") is None:
        passed += 1
    elif status == "disabled" or reason.startswith(("SKIP_RETURN_CODE", "SKIP_REGULAR_EXPRESSION")):
        out = case.findtext("system-out") or ""
        lines = [l.strip() for l in out.splitlines() if l.strip().startswith("SKIPPED")]
        said.append("%s: %s" % (case.get("name"), "; ".join(lines) or reason or status))
        skipped += 1
    else:
        failed += 1
print(passed, failed, skipped)
for line in said:
    print("  " + line)
PY
) || return 0
  read -r "passed[$name]" "failed[$name]" "skipped[$name]" <<<"$(head -n 1 <<<"$counts")"
  if ((${skipped[$name]} > 0)); then
    echo "$name: skipped tests said:"
    tail -n +2 <<<"$counts"
  fi
}

# --- one stage -------------------------------------------------------------------
# stage NAME: runs one stage and records, for the summary, its result
# ("passed" or the step that failed), its test counts and its times.
stage() {
  local name=$1 start=$SECONDS failure=
  case $name in
    linux | windows | asan | tsan | fuzz) build_and_test "$name" ;;
    # A few seconds of every workload against every server, so the load
    # generator and the peers keep working; it fails when any server
    # echoes wrongly. The full benchmark is run by hand (bench/run.sh).
    bench)
      run_script "bench: smoke run (bench/run.sh --smoke)" "smoke run failed" \
        bash "$repo/bench/run.sh" --smoke --no-install
      ;;
    # Each marked block in a scratch copy of the tree, bounded in time.
    # The copy's build tree is first configured without the tests, which
    # the linux stage has built and run: the blocks then build, install,
    # run and package the library, the examples and the tools only.
    readme)
      run_script "readme: the README's marked commands (scripts/check-readme.sh)" "a README command failed" \
        env JOBS="$jobs" README_BLOCK_SECONDS=600 README_CMAKE_ARGS="-DBUILD_TESTING=OFF" bash "$repo/scripts/check-readme.sh"
      ;;
  esac
  result[$name]=${failure:-passed}
  [[ -z $failure ]]
}

# build_and_test NAME: configures, builds and tests with the CMake presets
# of the same name (CMakePresets.json gives the build tree build/NAME, the
# compiler or toolchain file, the cache options, the tests' time limit and
# filter). Sets failure (in stage, whose start it uses) when a step fails.
#
# The sanitizer runtimes of clang 14 need the usual address-space layout;
# where the kernel randomises mappings more than they expect, running
# without address randomisation (setarch -R) avoids their start-up
# failure. Where that is refused (some containers) the stage runs as is.
build_and_test() {
  local name=$1 dir=$repo/build/$1
  local configure_args=(--preset "$name") runner=()
  case $name in
    linux | windows) configure_args+=(-DCMAKE_BUILD_TYPE="$build_type") ;;
    fuzz) configure_args+=(-DNETSERVER_FUZZ_SECONDS="${NETSERVER_FUZZ_SECONDS:-60}") ;;
  esac
  case $name in
    asan | tsan | fuzz) if setarch "$(uname -m)" -R true 2>/dev/null; then runner=(setarch "$(uname -m)" -R); fi ;;
  esac

  log "$name: configure (preset $name)"
  if ! cmake "${configure_args[@]}"; then
    failure="configure failed"
    return
  fi
  log "$name: build (-j$jobs)"
  if ! cmake --build --preset "$name" -j "$jobs"; then
    failure="build failed"
    return
  fi
  local built=$SECONDS
  if [[ $name == windows ]]; then
    # Create the Wine prefix before the tests, so its first start does not
    # count against any test's time limit.
    log "$name: Wine prefix"
    if ! (cd "$dir" && "$repo/cmake/wine-run.sh" --init); then
      failure="Wine prefix creation failed"
      return
    fi
    # One wineserver for the whole run, kept for a few seconds after the
    # last program: a test started just as the server of the one before
    # ends would lose its connection to it ("recvmsg: Connection reset").
    WINEPREFIX=$dir/wine-prefix wineserver -p5 >/dev/null 2>&1 || true
  fi
  log "$name: ctest (-j$jobs)${runner:+ without address randomisation}"
  local rc=0 junit=$dir/ctest-junit.xml
  rm -f "$junit"
  "${runner[@]}" ctest --preset "$name" -j "$jobs" --output-junit "$junit" 2>&1 || rc=$?
  count_tests "$name" "$junit"
  if [[ $name == windows ]]; then
    # Let this prefix's wineserver and Wine's helper processes end (a few
    # seconds after the last program) so that nothing is left running.
    # Waiting, not killing: other programs may still use the same prefix.
    WINEPREFIX=$dir/wine-prefix timeout 30 wineserver -w >/dev/null 2>&1 || true
  fi
  took[$name]="build $((built - start)) s, tests $((SECONDS - built)) s"
  ((rc == 0)) || failure="tests failed"
}

# run_script HEADING FAILURE COMMAND...: a stage that is one command, which
# counts as one test; sets failure (in stage, whose name and start it uses)
# to FAILURE when the command fails.
run_script() {
  local heading=$1 failed_as=$2
  shift 2
  log "$heading"
  if "$@"; then
    passed[$name]=1 failed[$name]=0 skipped[$name]=0
  else
    failure=$failed_as passed[$name]=0 failed[$name]=1 skipped[$name]=0
  fi
  took[$name]="$((SECONDS - start)) s"
}

overall_start=$SECONDS
if [[ ${NETSERVER_SKIP_INSTALL:-0} == 1 ]]; then
  log "packages: skipped (NETSERVER_SKIP_INSTALL=1)"
else
  log "packages"
  install_packages
fi
took[packages]="$((SECONDS - overall_start)) s"

status=0
for target in $targets; do
  case $target in
    linux | windows | asan | tsan | fuzz | bench | readme) stage "$target" || status=1 ;;
    *) echo "unknown target '$target' (use linux, windows, asan, tsan, fuzz, bench, readme)" >&2; exit 2 ;;
  esac
done

log "summary"
echo "packages: ${took[packages]}"
all_passed=0 all_failed=0 all_skipped=0
for target in $targets; do
  echo "$target: ${result[$target]:-not run} (${took[$target]:-no timing})"
  all_passed=$((all_passed + ${passed[$target]:-0}))
  all_failed=$((all_failed + ${failed[$target]:-0}))
  all_skipped=$((all_skipped + ${skipped[$target]:-0}))
done
for target in $targets; do
  [[ -n ${passed[$target]:-} ]] &&
    echo "$target: ${passed[$target]} passed, ${failed[$target]} failed, ${skipped[$target]} skipped"
done
echo "time: $((SECONDS - overall_start)) s"
if ((status == 0)); then
  echo "total: $all_passed passed, $all_failed failed, $all_skipped skipped"
else
  echo "FAILED: $(for t in $targets; do [[ ${result[$t]:-} == passed ]] || printf '%s (%s) ' "$t" "${result[$t]:-not run}"; done)"
fi
exit "$status"
