/*
 * Does small matrix and column arithmetic with every sum written out and grouped by hand, so that
 * rounding falls the same way each time; results land in the object the method is called on.
 */
#include "math/matrix_3x3.h"

#include <utility>

namespace math {

void Matrix3x3::Clear() {
    for (double& e : a)
        e = 0.0;
}

void Matrix3x3::SetToI() {
    Clear();
    a[0] = a[4] = a[8] = 1.0;
}

double Matrix3x3::Determinant() const {
    const Matrix3x3& m = *this;
    return (m(0, 0) * (m(1, 1) * m(2, 2) - m(2, 1) * m(1, 2)) - m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0))) +
           m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
}

// Takes the two rows and two columns other than i and j in ascending order and negates their 2x2
// determinant when i + j is odd: A(0, 1) uses rows 1, 2 and columns 0, 2, negated.
double Matrix3x3::A(unsigned i, unsigned j) const {
    if (i > 2 || j > 2)
        return 0.0;
    const unsigned r1 = i == 0 ? 1 : 0, r2 = i == 2 ? 1 : 2;
    const unsigned c1 = j == 0 ? 1 : 0, c2 = j == 2 ? 1 : 2;
    const double minor = (*this)(r1, c1) * (*this)(r2, c2) - (*this)(r1, c2) * (*this)(r2, c1);
    return (i + j) % 2 == 0 ? minor : -minor;
}

void Matrix3x3::Multiply(const Matrix3x3& x, const Matrix3x3& y) {
    for (unsigned i = 0; i < 3; ++i)
        for (unsigned j = 0; j < 3; ++j)
            (*this)(i, j) = (x(i, 0) * y(0, j) + x(i, 1) * y(1, j)) + x(i, 2) * y(2, j);
}

// Each element is the cofactor of the mirrored position over the determinant, so t(0, 1) comes
// from cofactor (1, 0). The zero test precedes the first write.
bool Matrix3x3::Invert(const Matrix3x3& x) {
    const double d = x.Determinant();
    if (d == 0.0)
        return false;
    Matrix3x3& t = *this;
    t(0, 0) = (x(1, 1) * x(2, 2) - x(2, 1) * x(1, 2)) / d;
    t(0, 1) = -(x(0, 1) * x(2, 2) - x(0, 2) * x(2, 1)) / d;
    t(0, 2) = (x(0, 1) * x(1, 2) - x(0, 2) * x(1, 1)) / d;
    t(1, 0) = -(x(1, 0) * x(2, 2) - x(1, 2) * x(2, 0)) / d;
    t(1, 1) = (x(0, 0) * x(2, 2) - x(0, 2) * x(2, 0)) / d;
    t(1, 2) = -(x(0, 0) * x(1, 2) - x(0, 2) * x(1, 0)) / d;
    t(2, 0) = (x(1, 0) * x(2, 1) - x(1, 1) * x(2, 0)) / d;
    t(2, 1) = -(x(0, 0) * x(2, 1) - x(0, 1) * x(2, 0)) / d;
    t(2, 2) = (x(0, 0) * x(1, 1) - x(0, 1) * x(1, 0)) / d;
    return true;
}

void Matrix3x3::Scale(double s) {
    for (double& e : a)
        e *= s;
}

// Only the three pairs across the diagonal move; a[0], a[4] and a[8] stay.
void Matrix3x3::Transpose() {
    std::swap(a[1], a[3]);
    std::swap(a[2], a[6]);
    std::swap(a[5], a[7]);
}

void Matrix3x3::ScaleRow(unsigned r, double s) {
    for (unsigned c = 0; c < 3; ++c)
        (*this)(r, c) *= s;
}

void Matrix3x3::ScaleCol(unsigned c, double s) {
    for (unsigned r = 0; r < 3; ++r)
        (*this)(r, c) *= s;
}

void Column3::Clear() {
    v[0] = v[1] = v[2] = 0.0;
}

// v[i] is written while later rows still read x, hence the separate column.
void Column3::Multiply(const Matrix3x3& m, const Column3& x) {
    for (unsigned i = 0; i < 3; ++i)
        v[i] = (m(i, 0) * x(0) + m(i, 1) * x(1)) + m(i, 2) * x(2);
}

void Column3::Scale(double s) {
    for (double& e : v)
        e *= s;
}

}  // namespace math
