/*
 * Compares AccumulatedVectors(10000) with a fixed string, a far larger argument than the 100 used
 * in mlkem_test.cc.
 */
#include <gtest/gtest.h>

#include "pkg/lib/mlkem/accumulated_vectors.h"

namespace pgvaulter::lib::mlkem {
namespace {

TEST(Mlkem768Vectors, Accumulated10000) {
  EXPECT_EQ(testing::AccumulatedVectors(10000),
            "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1");
}

}  // namespace
}  // namespace pgvaulter::lib::mlkem
