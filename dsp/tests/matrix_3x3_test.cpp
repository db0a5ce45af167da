/*
 * Checks the 3x3 matrix type and its column vector against hand-computed results. A small table
 * runs the identity, an all-zero matrix and a regular sample through determinant, inversion,
 * multiplication and double transposition; the remaining checks call the cofactor, scaling and
 * column operations directly. Expected matrices are written row by row and mostly compared by bit
 * pattern, so even the sign of a zero counts. The last test pins the inverse of a colour matrix to
 * exact doubles.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "math/matrix_3x3.h"

namespace {

// Takes the nine values in row order; nothing checks the count, so a list must hold exactly nine.
math::Matrix3x3 MatrixFromRows(std::initializer_list<double> elements) {
    math::Matrix3x3 m;
    size_t i = 0;
    for (double e : elements)
        m.a[i++] = e;
    return m;
}

// The same bits, so that -0.0 differs from 0.0 and the double below 1.0 from 1.0.
void ExpectSameBits(const math::Matrix3x3& got, const math::Matrix3x3& expected) {
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(std::bit_cast<uint64_t>(got.a[i]), std::bit_cast<uint64_t>(expected.a[i]))
            << "element " << i << ": " << got.a[i] << " vs " << expected.a[i];
}

}  // namespace

TEST(Matrix3x3, OperationsTable) {
    math::Matrix3x3 identity;
    identity.SetToI();
    math::Matrix3x3 cleared;
    cleared.Clear();
    const math::Matrix3x3 sample = MatrixFromRows({1, 2, 3, 4, 5, 6, 7, 8, 10});

    struct Case {
        const char* name;
        math::Matrix3x3 input;
        double determinant;
        bool invertible;
    } const cases[] = {
        {"identity", identity, 1.0, true},
        {"cleared", cleared, 0.0, false},
        {"sample", sample, -3.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.input.Determinant(), c.determinant);
        // Starts from known content, so that a failed Invert can be shown to leave its target
        // alone.
        math::Matrix3x3 target = sample;
        EXPECT_EQ(target.Invert(c.input), c.invertible);
        if (!c.invertible) {
            ExpectSameBits(target, sample);  // untouched
            continue;
        }
        math::Matrix3x3 product;
        // The product passes through rounded arithmetic, hence a tolerance here, while transposing
        // twice just moves elements and must return the same bits.
        product.Multiply(c.input, target);
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(product.a[i], identity.a[i], 1e-12) << i;
        math::Matrix3x3 twice = c.input;
        twice.Transpose();
        twice.Transpose();
        ExpectSameBits(twice, c.input);
    }
    math::Matrix3x3 inverse;
    ASSERT_TRUE(inverse.Invert(identity));
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(inverse.a[i], identity.a[i]) << i;  // negated zeros are -0.0

    // Cofactors: minor 4*10 - 6*7 = -2, negated at an odd position; indices above 2 give 0.
    EXPECT_EQ(sample.A(0, 1), 2.0);
    EXPECT_EQ(sample.A(0, 0), 5.0 * 10 - 6 * 8);
    EXPECT_EQ(sample.A(2, 2), 1.0 * 5 - 2 * 4);
    EXPECT_EQ(sample.A(3, 0), 0.0);
    EXPECT_EQ(sample.A(0, 7), 0.0);

    math::Matrix3x3 transposed = sample;
    transposed.Transpose();
    ExpectSameBits(transposed, MatrixFromRows({1, 4, 7, 2, 5, 8, 3, 6, 10}));

    math::Matrix3x3 rows = identity;
    rows.ScaleRow(1, 2.0);
    ExpectSameBits(rows, MatrixFromRows({1, 0, 0, 0, 2, 0, 0, 0, 1}));
    math::Matrix3x3 cols = sample;
    cols.ScaleCol(2, 0.5);
    ExpectSameBits(cols, MatrixFromRows({1, 2, 1.5, 4, 5, 3, 7, 8, 5}));
    math::Matrix3x3 scaled = sample;
    scaled.Scale(-2.0);
    ExpectSameBits(scaled, MatrixFromRows({-2, -4, -6, -8, -10, -12, -14, -16, -20}));

    math::Column3 column{{1.0, -1.0, 2.0}};
    math::Column3 result;
    // First row: 1*1 + 2*(-1) + 3*2 = 5; the second gives 4 - 5 + 12 = 11.
    result.Multiply(sample, column);
    EXPECT_EQ(result(0), 5.0);
    EXPECT_EQ(result(1), 11.0);
    EXPECT_EQ(result(2), 19.0);
    result.Scale(0.5);
    EXPECT_EQ(result(2), 9.5);
    result.Clear();
    EXPECT_EQ(result(0) + result(1) + result(2), 0.0);
}

// The inverse of the normalised BT.601 matrix, bit for bit: the order of evaluation decides the
// first element (just below 1.0), and with it one entry of the full-range fixed-point table.
TEST(Matrix3x3, Bt601InverseBitForBit) {
    const double kr = 0.299, kb = 0.114;
    // Keep the grouping of these expressions: another order of subtraction can change the last bit
    // of an input, and then the expected bits below no longer apply.
    const double kg = (1.0 - kr) - kb;
    const double h = 1.0 / ((1.0 - kb) + (1.0 - kb));
    const double l = 1.0 / ((1.0 - kr) + (1.0 - kr));
    const math::Matrix3x3 dir = MatrixFromRows({kr, kg, kb, (-kr) * h, h * (-kg), 0.5, 0.5, (-kg) * l, (-kb) * l});
    math::Matrix3x3 inv;
    ASSERT_TRUE(inv.Invert(dir));
    ExpectSameBits(inv, MatrixFromRows({0.9999999999999999, -0.0, 1.4020000000000001, 1.0, -0.3441362862010221,
                                        -0.7141362862010221, 1.0000000000000002, 1.772, 0.0}));
}
