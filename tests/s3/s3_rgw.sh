#!/usr/bin/env bash
# The S3 target against a real RADOS Gateway on loopback: the sink, listing
# and pruning (s3_rgw_test), then the programs end to end.
# Usage: s3_rgw.sh BUILD_DIR
set -uo pipefail
BUILD=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../lib/rgw.sh"
source "$HERE/../lib/assert.sh"

trap rgw_stop EXIT
rgw_start || exit 1
export RGW_BUCKET=pgvaulter-test RGW_PID=$(rgw_gateway_pid)
rgw_s3 PUT "/$RGW_BUCKET" || exit 1

"$BUILD/tests/pgvaulter_tests_s3_rgw_test" ${GTEST_FILTER:+--gtest_filter=$GTEST_FILTER}
expect_status $? 0 "sink, listing and pruning against the gateway"
finish
