#!/usr/bin/env bash
# Fails when a memory region of the image uses more than its budget; prints figure and budget of
# every region. usage: check-budget.sh firmware.elf budget.txt
set -euo pipefail
elf=${1:?usage: check-budget.sh firmware.elf budget.txt}
budget=${2:?usage: check-budget.sh firmware.elf budget.txt}
here=$(dirname "$0")

declare -A limit
while read -r region bytes _; do
  [[ -z $region || $region == \#* ]] && continue
  limit[$region]=$bytes
done <"$budget"

over=0
while read -r region used _; do
  [[ $region == region ]] && continue
  if [[ -z ${limit[$region]:-} ]]; then
    echo "budget: region $region has no budget in $budget"; over=1; continue
  fi
  if ((used > limit[$region])); then
    echo "budget: $region uses $used bytes, over its budget of ${limit[$region]} bytes ($budget)"; over=1
  else
    echo "budget: $region uses $used of ${limit[$region]} bytes"
  fi
done < <("$here/../tools/memory-summary.sh" "$elf")
exit $over
