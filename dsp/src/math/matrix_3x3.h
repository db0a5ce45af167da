#pragma once

// Double-precision 3x3 matrices and 3-element columns for building fixed-point colour tables.
// Every operation evaluates its sums in one fixed order: the tables truncate the results, so a
// regrouped sum can move an entry by one step (0.9999999999999999 becomes 65535, 1.0 65536).
// The library is built without contraction into fused multiply-adds for the same reason.
//
// Plain aggregates: a new value has no defined contents until it is cleared, set or computed.

namespace math {

struct Matrix3x3 {
    // Row by row: element (r, c) is a[3 * r + c].
    double a[9];

    double& operator()(unsigned r, unsigned c) { return a[3 * r + c]; }
    double operator()(unsigned r, unsigned c) const { return a[3 * r + c]; }

    void Clear();
    void SetToI();
    double Determinant() const;
    // Cofactor of element (i, j); 0.0 for an index above 2.
    double A(unsigned i, unsigned j) const;
    // this = x * y; neither may be this matrix.
    void Multiply(const Matrix3x3& x, const Matrix3x3& y);
    // this = inverse of x and true; false with this matrix unchanged when x is singular (an
    // exact zero determinant). x may not be this matrix.
    bool Invert(const Matrix3x3& x);
    void Scale(double s);
    void Transpose();
    // The index must be 0, 1 or 2.
    void ScaleRow(unsigned r, double s);
    void ScaleCol(unsigned c, double s);
};

struct Column3 {
    double v[3];

    double& operator()(unsigned i) { return v[i]; }
    double operator()(unsigned i) const { return v[i]; }

    void Clear();
    // this = m * x; x may not be this column.
    void Multiply(const Matrix3x3& m, const Column3& x);
    void Scale(double s);
};

}  // namespace math
