# The checks of the shell tests: source it, call check for each, end with checks_done.
passed=0
failed=0
check() {  # name, expected text, actual output
  if [[ $3 == *"$2"* ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s\n  expected: %s\n  got:      %s\n' "$1" "$2" "$3"
  fi
}
# Prints the counts; the status is 0 only when every check passed.
checks_done() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
