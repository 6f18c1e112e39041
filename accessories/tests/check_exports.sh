#!/usr/bin/env bash
# Each test plug-in exports the entry points it is meant to, under their plain C
# names, as the loader looks them up.
set -euo pipefail
dir=$1
status=0
check() {  # library, then the symbols it must export and those it must not
  local lib=$dir/libaccplug_$1.so; shift
  local syms
  syms=$(nm -D --defined-only "$lib" | awk '{print $3}')
  for want in "$@"; do
    case $want in
      !*) if grep -qx -- "${want#!}" <<<"$syms"; then echo "FAIL $lib exports ${want#!}"; status=1; fi ;;
      *) if ! grep -qx -- "$want" <<<"$syms"; then echo "FAIL $lib lacks $want"; status=1; fi ;;
    esac
  done
  echo "ok $(basename "$lib"): $(grep -E '^(initialize|uninitialize)$' <<<"$syms" | tr '\n' ' ')"
}
check complete initialize uninitialize
check recorder initialize uninitialize recorder_journal
check init_fails initialize uninitialize
check no_initialize uninitialize '!initialize'
check no_uninitialize initialize '!uninitialize'
check fails_registered initialize '!uninitialize'
check presser initialize uninitialize presser_press
exit $status
