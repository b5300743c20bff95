// Forward-mode derivatives of a polynomial expression: a value with N directional derivatives.
// Evaluating an expression templated on its scalar type with Dual<N> gives its value and its
// partial derivatives with respect to N seeded inputs in one sweep (cost about (1 + N) times
// the plain evaluation); the double instantiation of the same expression keeps its own bits.
#pragma once

#include <array>

namespace veltrane {

template <int N>
struct Dual {
    double v = 0.0;
    std::array<double, N> d{};

    Dual() = default;
    Dual(double value) : v(value) {}  // a constant: zero derivatives

    // Input k of the N seeded inputs.
    static Dual seeded(double value, int k) {
        Dual x(value);
        x.d[k] = 1.0;
        return x;
    }
};

template <int N>
Dual<N> operator+(const Dual<N>& a, const Dual<N>& b) {
    Dual<N> r(a.v + b.v);
    for (int k = 0; k < N; ++k) r.d[k] = a.d[k] + b.d[k];
    return r;
}

template <int N>
Dual<N> operator-(const Dual<N>& a, const Dual<N>& b) {
    Dual<N> r(a.v - b.v);
    for (int k = 0; k < N; ++k) r.d[k] = a.d[k] - b.d[k];
    return r;
}

template <int N>
Dual<N> operator-(const Dual<N>& a) {
    Dual<N> r(-a.v);
    for (int k = 0; k < N; ++k) r.d[k] = -a.d[k];
    return r;
}

template <int N>
Dual<N> operator*(const Dual<N>& a, const Dual<N>& b) {
    Dual<N> r(a.v * b.v);
    for (int k = 0; k < N; ++k) r.d[k] = a.d[k] * b.v + a.v * b.d[k];
    return r;
}

template <int N>
Dual<N> operator*(double a, const Dual<N>& b) {
    Dual<N> r(a * b.v);
    for (int k = 0; k < N; ++k) r.d[k] = a * b.d[k];
    return r;
}

template <int N>
Dual<N> operator*(const Dual<N>& a, double b) {
    return b * a;
}

template <int N>
Dual<N> operator+(double a, const Dual<N>& b) {
    return Dual<N>(a) + b;
}

template <int N>
Dual<N> operator-(const Dual<N>& a, double b) {
    return a - Dual<N>(b);
}

}  // namespace veltrane
