#!/bin/sh
# Fails when a parameterised case is listed by its index alone or with a byte
# dump of its parameter (each needs a name generator and a PrintTo), or when
# CTest's names carry the parameter's value.
#   check_test_names.sh CTEST TEST_TREE TEST_BINARY...
ctest=$1 tree=$2
shift 2
status=0
for binary in "$@"; do
    "$binary" --gtest_list_tests | grep -E '^  [^ ]+/[0-9]+( |$)|-byte object <' && status=1
done
"$ctest" -N --test-dir "$tree" | grep 'GetParam' && status=1
exit $status
