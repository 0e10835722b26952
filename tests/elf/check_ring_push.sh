#!/usr/bin/env bash
# The ring buffer's Push as the compiler emits it for the target: the store of _tail (the word after
# the 32 slots of 32 bytes, offset 1028) comes after every store of the element, so that a reader in
# an interrupt never sees an index ahead of its slot.
#   check_ring_push.sh OBJDUMP OBJECT
set -uo pipefail
objdump=$1
object=$2
body=$("$objdump" -d --no-show-raw-insn "$object" | awk '$2 == "<log_push>:" {on = 1; next} on && /^$/ {exit} on')
[[ -n $body ]] || { echo "FAIL: log_push not found"; exit 1; }
# Store instructions in order: str, strd, stm, vstr, vstm and their width suffixes.
stores=$(grep -E $'\t''(str|strd|strb|strh|stm|stmia|vstr|vstm|vstmia)(\.w)?'$'\t' <<<"$body")
echo "$stores"
index_line=$(grep -n '#1028\]' <<<"$stores" | cut -d: -f1)
count=$(wc -l <<<"$stores")
if [[ -z $index_line ]]; then
  echo "FAIL: no store of _tail (offset 1028)"; exit 1
fi
if [[ $(wc -l <<<"$index_line") -ne 1 || $index_line -ne $count || $count -lt 2 ]]; then
  echo "FAIL: the store of _tail is store $index_line of $count: an element store follows it"; exit 1
fi
echo "the index store is the last of $count stores"
