// Mtp4Quad: quad-double numbers (an unevaluated sum of four doubles, about 212 significant bits)
// for the Gram factorisation of the MLIP-4 dependency test.
//
// Every operation first forms the exact result as a floating-point expansion (error-free sums
// and products, Shewchuk's expansion arithmetic), then compresses it and keeps its four leading
// components; division refines the quotient with exact remainders. Products rely on Dekker's
// splitting and therefore on the build's -ffp-contract=off.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace veltrane::mtp4 {

namespace quad_detail {

inline void two_sum(double a, double b, double& s, double& e) {
    s = a + b;
    const double bv = s - a;
    const double av = s - bv;
    e = (a - av) + (b - bv);
}

inline void fast_two_sum(double a, double b, double& s, double& e) {  // |a| >= |b|
    s = a + b;
    e = b - (s - a);
}

inline void split(double a, double& hi, double& lo) {
    const double c = 134217729.0 * a;  // 2^27 + 1
    const double big = c - a;
    hi = c - big;
    lo = a - hi;
}

inline void two_prod(double a, double b, double& p, double& e) {
    p = a * b;
    double ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

// Expansions: arrays of non-overlapping doubles in increasing magnitude, zeros eliminated.
struct Expansion {
    double v[96];
    int n = 0;
};

inline void grow(Expansion& e, double b) {
    Expansion h;
    double q = b;
    for (int i = 0; i < e.n; ++i) {
        double s, err;
        two_sum(q, e.v[i], s, err);
        q = s;
        if (err != 0.0) h.v[h.n++] = err;
    }
    if (q != 0.0 || h.n == 0) h.v[h.n++] = q;
    e = h;
}

inline void add_scaled(Expansion& acc, const double* e, int n, double b) {
    // acc += e * b, exactly
    for (int i = 0; i < n; ++i) {
        double p, err;
        two_prod(e[i], b, p, err);
        if (err != 0.0) grow(acc, err);
        grow(acc, p);
    }
}

inline void compress(Expansion& e) {
    if (e.n == 0) return;
    double h[96];
    int bottom = e.n - 1;
    double q = e.v[bottom];
    for (int i = e.n - 2; i >= 0; --i) {
        double s, err;
        fast_two_sum(q, e.v[i], s, err);
        if (err != 0.0) {
            h[bottom--] = s;
            q = err;
        } else {
            q = s;
        }
    }
    int top = 0;
    for (int i = bottom + 1; i < e.n; ++i) {
        double s, err;
        fast_two_sum(h[i], q, s, err);
        if (err != 0.0) e.v[top++] = err;
        q = s;
    }
    e.v[top++] = q;
    e.n = top;
}

}  // namespace quad_detail

struct Mtp4Quad {
    double x[4] = {0.0, 0.0, 0.0, 0.0};  // leading component first

    Mtp4Quad() = default;
    explicit Mtp4Quad(double v) { x[0] = v; }

    double leading() const { return x[0]; }
    bool is_zero() const { return x[0] == 0.0; }

    // The exact integer v, as far as 212 bits hold it.
    static Mtp4Quad from_int128(__int128 v) {
        quad_detail::Expansion e;
        __int128 rest = v;
        for (int k = 0; k < 4 && rest != 0; ++k) {
            const double part = static_cast<double>(rest);
            rest -= static_cast<__int128>(part);
            quad_detail::grow(e, part);
        }
        return from_expansion(e);
    }

    static Mtp4Quad from_expansion(quad_detail::Expansion& e) {
        quad_detail::compress(e);
        Mtp4Quad q;
        for (int k = 0; k < 4 && k < e.n; ++k) q.x[k] = e.v[e.n - 1 - k];
        return q;
    }

    void append_to(quad_detail::Expansion& e) const {
        for (int k = 3; k >= 0; --k) {
            if (x[k] != 0.0) quad_detail::grow(e, x[k]);
        }
    }

    friend Mtp4Quad operator+(const Mtp4Quad& a, const Mtp4Quad& b) {
        quad_detail::Expansion e;
        a.append_to(e);
        b.append_to(e);
        return from_expansion(e);
    }
    friend Mtp4Quad operator-(const Mtp4Quad& a, const Mtp4Quad& b) {
        quad_detail::Expansion e;
        a.append_to(e);
        for (int k = 3; k >= 0; --k) {
            if (b.x[k] != 0.0) quad_detail::grow(e, -b.x[k]);
        }
        return from_expansion(e);
    }
    friend Mtp4Quad operator*(const Mtp4Quad& a, const Mtp4Quad& b) {
        quad_detail::Expansion e;
        double av[4];
        int an = 0;
        for (int k = 3; k >= 0; --k) {
            if (a.x[k] != 0.0) av[an++] = a.x[k];
        }
        for (int k = 3; k >= 0; --k) {
            if (b.x[k] != 0.0) quad_detail::add_scaled(e, av, an, b.x[k]);
        }
        return from_expansion(e);
    }
    friend Mtp4Quad operator/(const Mtp4Quad& a, const Mtp4Quad& b) {
        // Long division: each quotient digit from the leading components, each remainder exact.
        quad_detail::Expansion r, q;
        a.append_to(r);
        double bv[4];
        int bn = 0;
        for (int k = 3; k >= 0; --k) {
            if (b.x[k] != 0.0) bv[bn++] = b.x[k];
        }
        for (int step = 0; step < 5; ++step) {
            quad_detail::compress(r);
            const double lead = r.n ? r.v[r.n - 1] : 0.0;
            if (lead == 0.0) break;
            const double digit = lead / b.x[0];
            quad_detail::grow(q, digit);
            quad_detail::add_scaled(r, bv, bn, -digit);
        }
        return from_expansion(q);
    }
};

}  // namespace veltrane::mtp4
