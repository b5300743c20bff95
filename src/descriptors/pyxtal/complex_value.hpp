// A plain complex double with the textbook product, written out so that the operand order is
// fixed and no library slow path (NaN/inf recovery in std::complex multiplication) is taken.
#pragma once

namespace veltrane::pyxtal {

struct Complex {
    double re = 0.0;
    double im = 0.0;
};

inline Complex operator*(Complex a, Complex b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
inline Complex operator*(double s, Complex a) { return {s * a.re, s * a.im}; }
inline Complex conj(Complex a) { return {a.re, -a.im}; }
inline Complex& operator+=(Complex& a, Complex b) {
    a.re += b.re;
    a.im += b.im;
    return a;
}
// Re(a·conj(b)) = a.re·b.re + a.im·b.im.
inline double real_of_product_with_conj(Complex a, Complex b) { return a.re * b.re + a.im * b.im; }

}  // namespace veltrane::pyxtal
