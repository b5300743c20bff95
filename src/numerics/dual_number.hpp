// Forward-mode derivatives: a value carried with its derivatives through the arithmetic by the
// chain rule.
//
// `Dual`: one derivative (with respect to one seeded input), through the arithmetic and the
// elementary functions. A routine written once as a template over its scalar type runs on double
// for its values and on Dual for values and derivatives. The value part of every Dual operation
// is the very double operation of the double instantiation (same operands, same order,
// -ffp-contract=off), so the values keep their bits; branches compare values only (value(x)).
//
// `DualVector<N>`: N directional derivatives of a polynomial expression at once (cost about
// (1 + N) times the plain evaluation), for expressions of several seeded inputs.
#pragma once

#include <array>
#include <cmath>

namespace veltrane {


struct Dual {
    double v = 0.0;  // value
    double d = 0.0;  // derivative with respect to the seeded input

    Dual() = default;
    constexpr Dual(double value) : v(value), d(0.0) {}  // a constant (implicit, as double literals)
    constexpr Dual(double value, double derivative) : v(value), d(derivative) {}
};

inline double value(double x) { return x; }
inline double value(const Dual& x) { return x.v; }
inline double derivative(double) { return 0.0; }
inline double derivative(const Dual& x) { return x.d; }

inline Dual operator-(const Dual& a) { return {-a.v, -a.d}; }
inline Dual operator+(const Dual& a, const Dual& b) { return {a.v + b.v, a.d + b.d}; }
inline Dual operator-(const Dual& a, const Dual& b) { return {a.v - b.v, a.d - b.d}; }
inline Dual operator*(const Dual& a, const Dual& b) { return {a.v * b.v, a.d * b.v + a.v * b.d}; }
inline Dual operator/(const Dual& a, const Dual& b) {
    const double q = a.v / b.v;
    return {q, (a.d - q * b.d) / b.v};
}
inline Dual operator+(const Dual& a, double b) { return {a.v + b, a.d}; }
inline Dual operator+(double a, const Dual& b) { return {a + b.v, b.d}; }
inline Dual operator-(const Dual& a, double b) { return {a.v - b, a.d}; }
inline Dual operator-(double a, const Dual& b) { return {a - b.v, -b.d}; }
inline Dual operator*(const Dual& a, double b) { return {a.v * b, a.d * b}; }
inline Dual operator*(double a, const Dual& b) { return {a * b.v, a * b.d}; }
inline Dual operator/(const Dual& a, double b) { return {a.v / b, a.d / b}; }
inline Dual operator/(double a, const Dual& b) {
    const double q = a / b.v;
    return {q, -q * b.d / b.v};
}

// exp, erf (erf' = 2/sqrt(pi) exp(-x^2)), sqrt, |x| and x^p for a constant exponent.
inline Dual exp(const Dual& a) {
    const double e = std::exp(a.v);
    return {e, e * a.d};
}
inline Dual erf(const Dual& a) {
    constexpr double kTwoOverSqrtPi = 1.1283791670955126;
    return {std::erf(a.v), kTwoOverSqrtPi * std::exp(-(a.v * a.v)) * a.d};
}
inline Dual sqrt(const Dual& a) {
    const double s = std::sqrt(a.v);
    return {s, a.d / (2.0 * s)};
}
inline Dual fabs(const Dual& a) { return {std::fabs(a.v), a.v < 0.0 ? -a.d : a.d}; }
inline Dual pow(const Dual& a, double p) { return {std::pow(a.v, p), p * std::pow(a.v, p - 1.0) * a.d}; }


// ---- N derivatives ----

template <int N>
struct DualVector {
    double v = 0.0;
    std::array<double, N> d{};

    DualVector() = default;
    DualVector(double value) : v(value) {}  // a constant: zero derivatives

    // Input k of the N seeded inputs.
    static DualVector seeded(double value, int k) {
        DualVector x(value);
        x.d[k] = 1.0;
        return x;
    }
};

template <int N>
DualVector<N> operator+(const DualVector<N>& a, const DualVector<N>& b) {
    DualVector<N> r(a.v + b.v);
    for (int k = 0; k < N; ++k) r.d[k] = a.d[k] + b.d[k];
    return r;
}

template <int N>
DualVector<N> operator-(const DualVector<N>& a, const DualVector<N>& b) {
    DualVector<N> r(a.v - b.v);
    for (int k = 0; k < N; ++k) r.d[k] = a.d[k] - b.d[k];
    return r;
}

template <int N>
DualVector<N> operator-(const DualVector<N>& a) {
    DualVector<N> r(-a.v);
    for (int k = 0; k < N; ++k) r.d[k] = -a.d[k];
    return r;
}

template <int N>
DualVector<N> operator*(const DualVector<N>& a, const DualVector<N>& b) {
    DualVector<N> r(a.v * b.v);
    for (int k = 0; k < N; ++k) r.d[k] = a.d[k] * b.v + a.v * b.d[k];
    return r;
}

template <int N>
DualVector<N> operator*(double a, const DualVector<N>& b) {
    DualVector<N> r(a * b.v);
    for (int k = 0; k < N; ++k) r.d[k] = a * b.d[k];
    return r;
}

template <int N>
DualVector<N> operator*(const DualVector<N>& a, double b) {
    return b * a;
}

template <int N>
DualVector<N> operator+(double a, const DualVector<N>& b) {
    return DualVector<N>(a) + b;
}

template <int N>
DualVector<N> operator-(const DualVector<N>& a, double b) {
    return a - DualVector<N>(b);
}

}  // namespace veltrane
