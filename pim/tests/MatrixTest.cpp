#include "Pim/Pim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

TEST(MatrixTest, MatMultIsTheProductAndRefusesMismatchedSizes)
{
    const double a[9] = {1, 2, 3, 4, 5, 6, 7, 8, 10};
    const double v[3] = {1, -1, 2};
    double c[3] = {};
    // A row-major 3x3 times a 3x1 gives c0 = 1 - 2 + 6 = 5, c1 = 4 - 5 + 12 = 11 and c2 = 7 - 8 +
    // 20 = 19.
    ASSERT_EQ(0, MatMult(a, 3, 3, v, 3, 1, c));
    EXPECT_EQ(5.0, c[0]);
    EXPECT_EQ(11.0, c[1]);
    EXPECT_EQ(19.0, c[2]);
    double untouched[3] = {9, 9, 9};
    // An inner size of 3 against 2 returns -1 and leaves the output untouched, while zero rows
    // returns 0.
    EXPECT_EQ(-1, MatMult(a, 3, 3, v, 2, 1, untouched));
    EXPECT_EQ(9.0, untouched[0]);
    EXPECT_EQ(0, MatMult(a, 0, 3, v, 3, 1, untouched));
}

TEST(MatrixTest, TransSwapsRowsAndColumns)
{
    const double a[6] = {1, 2, 3, 4, 5, 6};
    double t[6] = {};
    Trans(a, 2, 3, t);
    const double expected[6] = {1, 4, 2, 5, 3, 6};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(expected[i], t[i]);
}

TEST(MatrixTest, InvertWithoutPivoting)
{
    double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    Invert(identity, 3);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(i % 4 == 0 ? 1.0 : 0.0, identity[i]);

    double diagonal[4] = {2, 0, 0, 4};
    Invert(diagonal, 2);
    EXPECT_EQ(0.5, diagonal[0]);
    EXPECT_EQ(0.0, diagonal[1]);
    EXPECT_EQ(0.0, diagonal[2]);
    EXPECT_EQ(0.25, diagonal[3]);

    // [[4, 7], [2, 6]]^-1 = [[0.6, -0.7], [-0.2, 0.4]]
    double m[4] = {4, 7, 2, 6};
    Invert(m, 2);
    EXPECT_NEAR(0.6, m[0], 1e-15);
    EXPECT_NEAR(-0.7, m[1], 1e-15);
    EXPECT_NEAR(-0.2, m[2], 1e-15);
    EXPECT_NEAR(0.4, m[3], 1e-15);

    // The first pivot is zero, so the division produces non-finite entries.
    double swap[4] = {0, 1, 1, 0};
    Invert(swap, 2);
    bool nonFinite = false;
    for (double v : swap)
        nonFinite = nonFinite || !std::isfinite(v);
    EXPECT_TRUE(nonFinite) << "a zero first pivot is not exchanged";
}

TEST(MatrixTest, LeastSquaresFitRecoversTheMatrixOfExactPatches)
{
    // Four patches b (3 x 4) and their images a = M b: the fit gives M back.
    const double M[9] = {0.5, 0.25, 0.125, 0.25, 1.0, 0.0625, 0.0625, 0.125, 2.0};
    const double b[12] = {1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3};
    double a[12];
    ASSERT_EQ(0, MatMult(M, 3, 3, b, 3, 4, a));
    double x[9] = {};
    // A_solve fits x so that x times b matches a over the four columns. Exact data give M back,
    // and fitting b to itself gives the identity.
    ASSERT_EQ(0, A_solve(a, 3, 4, b, 3, 4, x));
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(M[i], x[i], 1e-12) << i;

    double self[9] = {};
    ASSERT_EQ(0, A_solve(b, 3, 4, b, 3, 4, self));
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(i % 4 == 0 ? 1.0 : 0.0, self[i], 1e-12);
}

TEST(MatrixTest, DateTextIsTheLocalTimeWithoutNewline)
{
    setenv("TZ", "UTC", 1);
    tzset();
    char text[32];
    std::memset(text, 'x', sizeof text);
    // The text is what ctime gives, without the trailing newline, and 0xFFFFFFFF yields an empty
    // string.
    FillDateString(0, text);
    EXPECT_STREQ("Thu Jan  1 00:00:00 1970", text);
    FillDateString(1700000000, text);
    EXPECT_STREQ("Tue Nov 14 22:13:20 2023", text);
    FillDateString(0xFFFFFFFFLL, text);
    EXPECT_STREQ("", text);
}

} // namespace
