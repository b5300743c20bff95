// Linear dependency of MLIP-4 product nodes.
//
// Every product node is a polynomial in the accumulated basic moments B_(mu,(a,b,c)), c <= 1
// (components with c >= 2 are rewritten with u_z^2 = 1 - u_x^2 - u_y^2). Two nodes are compared
// through the inner product E[P Q] with the B independent standard normal variables. Expanding
// each polynomial in products of probabilists' Hermite polynomials He_alpha(B), which are
// orthogonal under that measure with E[He_alpha He_beta] = alpha! delta_(alpha beta), gives
// E[P Q] = sum_alpha p_alpha q_alpha alpha!: exact integers, because every coefficient on the way
// is an integer. The Gram matrix is block diagonal in the multiset of radial indices of a node's
// key (polynomials of different multisets share no Hermite term), and its LDL^T factorisation in
// creation order keeps the blocks apart exactly, so each block is factorised on its own in
// Mtp4Quad arithmetic. A node is dependent when its pivot D is below 1e-20.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "descriptors/mtp/mlip4_basis.hpp"
#include "descriptors/mtp/mlip4_quad.hpp"

namespace veltrane::mtp4 {

namespace {

using Int = __int128;

[[noreturn]] void overflow() {
    throw std::overflow_error("MLIP-4 dependency test exceeds the exact integer range");
}
Int mul(Int a, Int b) {
    Int r;
    if (__builtin_mul_overflow(a, b, &r)) overflow();
    return r;
}
Int add(Int a, Int b) {
    Int r;
    if (__builtin_add_overflow(a, b, &r)) overflow();
    return r;
}

// A polynomial: monomials of one degree as sorted variable lists (repeats = powers), sorted and
// combined, zero coefficients dropped.
struct Poly {
    std::int32_t degree = 0;
    std::vector<std::int32_t> vars;  // terms * degree
    std::vector<Int> coef;
    std::size_t size() const { return coef.size(); }
};

struct Term {
    std::vector<std::int32_t> vars;
    Int coef;
};

Poly combine(std::vector<Term>& terms, std::int32_t degree) {
    std::sort(terms.begin(), terms.end(), [](const Term& x, const Term& y) { return x.vars < y.vars; });
    Poly p;
    p.degree = degree;
    for (std::size_t s = 0; s < terms.size();) {
        Int c = 0;
        std::size_t e = s;
        for (; e < terms.size() && terms[e].vars == terms[s].vars; ++e) c = add(c, terms[e].coef);
        if (c != 0) {
            p.vars.insert(p.vars.end(), terms[s].vars.begin(), terms[s].vars.end());
            p.coef.push_back(c);
        }
        s = e;
    }
    return p;
}

class DependencyTest {
public:
    explicit DependencyTest(Basis& b) : b_(b) {}

    void run() {
        const std::size_t n_basic = b_.basic_moments.size();
        poly_.resize(b_.nodes.size());
        for (std::size_t q = 0; q < n_basic; ++q) poly_[q] = basic_poly(b_.basic_moments[q]);
        // Blocks of product nodes by the sorted radial indices of their keys, creation order kept.
        std::map<std::vector<std::int32_t>, std::vector<std::int32_t>> blocks;
        for (std::size_t p = 0; p < b_.origins.size(); ++p) {
            const std::size_t node = n_basic + p;
            poly_[node] = product_poly(b_.nodes[node]);
            const ContractionNode& c = *b_.origins[p].node;
            std::vector<std::int32_t> mus(c.list.begin(), c.list.begin() + c.k);
            std::sort(mus.begin(), mus.end());
            blocks[mus].push_back(static_cast<std::int32_t>(p));
        }
        for (auto& [mus, members] : blocks) {
            if (static_cast<std::int64_t>(members.size()) > max_dependency_block) {
                throw std::length_error("MLIP-4 dependency test block exceeds " +
                                        std::to_string(max_dependency_block) + " product nodes");
            }
            factorise(members, n_basic);
        }
    }

private:
    Basis& b_;
    std::vector<Poly> poly_;
    std::map<std::array<std::int32_t, 4>, std::int32_t> variable_;
    std::int64_t terms_ = 0;

    void count(std::int64_t n) {
        terms_ += n;
        if (terms_ > max_dependency_terms) {
            throw std::length_error("MLIP-4 dependency test is too large (more than " +
                                    std::to_string(max_dependency_terms) + " polynomial terms)");
        }
    }

    std::int32_t variable(std::int32_t mu, std::int32_t a, std::int32_t b, std::int32_t c) {
        return variable_.emplace(std::array<std::int32_t, 4>{mu, a, b, c}, static_cast<std::int32_t>(variable_.size()))
            .first->second;
    }

    // u_z^c = u_z^(c mod 2) (1 - u_x^2 - u_y^2)^h, h = c / 2, expanded by the multinomial theorem.
    Poly basic_poly(const BasicMoment& m) {
        const std::int32_t h = m.c / 2, odd = m.c % 2;
        std::vector<Term> terms;
        Int fact[64];
        fact[0] = 1;
        for (int i = 1; i <= h; ++i) fact[i] = mul(fact[i - 1], i);
        for (std::int32_t j = 0; j <= h; ++j) {
            for (std::int32_t l = 0; j + l <= h; ++l) {
                const std::int32_t i = h - j - l;
                Int c = fact[h] / (fact[i] * fact[j] * fact[l]);
                if ((j + l) % 2) c = -c;
                terms.push_back({{variable(m.mu, m.a + 2 * j, m.b + 2 * l, odd)}, c});
            }
        }
        count(static_cast<std::int64_t>(terms.size()));
        return combine(terms, 1);
    }

    Poly product_poly(const GraphNode& g) {
        std::vector<Term> terms;
        std::int32_t degree = 0;
        for (const ProductTerm& t : g.product) {
            const Poly& x = poly_[t.i];
            const Poly& y = poly_[t.j];
            degree = x.degree + y.degree;
            count(static_cast<std::int64_t>(x.size()) * static_cast<std::int64_t>(y.size()));
            for (std::size_t r = 0; r < x.size(); ++r) {
                for (std::size_t s = 0; s < y.size(); ++s) {
                    Term term;
                    term.vars.resize(static_cast<std::size_t>(degree));
                    std::merge(x.vars.begin() + r * x.degree, x.vars.begin() + (r + 1) * x.degree,
                               y.vars.begin() + s * y.degree, y.vars.begin() + (s + 1) * y.degree,
                               term.vars.begin());
                    term.coef = mul(mul(x.coef[r], y.coef[s]), t.multiplicity);
                    terms.push_back(std::move(term));
                }
            }
        }
        return combine(terms, degree);
    }

    // Hermite expansion x^n = sum_j C(n, 2j) (2j - 1)!! He_(n-2j)(x), variable by variable.
    // Terms are keyed by the sorted variable list of He_alpha (repeats = degree).
    std::vector<Term> hermite(const Poly& p) {
        std::vector<Term> out;
        for (std::size_t r = 0; r < p.size(); ++r) {
            const std::int32_t* v = &p.vars[r * p.degree];
            std::vector<std::pair<std::int32_t, std::int32_t>> runs;  // (variable, power)
            for (std::int32_t i = 0; i < p.degree; ++i) {
                if (!runs.empty() && runs.back().first == v[i]) ++runs.back().second;
                else runs.push_back({v[i], 1});
            }
            std::vector<Term> acc{{{}, p.coef[r]}};
            for (const auto& [var, n] : runs) {
                std::vector<Term> next;
                for (std::int32_t j = 0; 2 * j <= n; ++j) {
                    Int c = 1;  // C(n, 2j) (2j - 1)!!
                    for (std::int32_t i = 0; i < 2 * j; ++i) c = mul(c, n - i);
                    for (std::int32_t i = 2 * j; i > 0; --i) c /= i;  // exact: product of consecutive
                    Int dfact = 1;
                    for (std::int32_t i = 2 * j - 1; i > 1; i -= 2) dfact = mul(dfact, i);
                    c = mul(c, dfact);
                    for (const Term& t : acc) {
                        Term u{t.vars, mul(t.coef, c)};
                        u.vars.insert(u.vars.end(), static_cast<std::size_t>(n - 2 * j), var);
                        next.push_back(std::move(u));
                    }
                }
                acc = std::move(next);
            }
            count(static_cast<std::int64_t>(acc.size()));
            for (Term& t : acc) out.push_back(std::move(t));
        }
        std::sort(out.begin(), out.end(), [](const Term& x, const Term& y) { return x.vars < y.vars; });
        std::vector<Term> merged;
        for (Term& t : out) {
            if (!merged.empty() && merged.back().vars == t.vars) merged.back().coef = add(merged.back().coef, t.coef);
            else merged.push_back(std::move(t));
        }
        merged.erase(std::remove_if(merged.begin(), merged.end(), [](const Term& t) { return t.coef == 0; }),
                     merged.end());
        return merged;
    }

    // sum_alpha p_alpha q_alpha alpha!
    static Int inner(const std::vector<Term>& p, const std::vector<Term>& q) {
        Int sum = 0;
        std::size_t i = 0, j = 0;
        while (i < p.size() && j < q.size()) {
            if (p[i].vars < q[j].vars) {
                ++i;
            } else if (q[j].vars < p[i].vars) {
                ++j;
            } else {
                Int w = 1;
                const auto& v = p[i].vars;
                for (std::size_t s = 0; s < v.size();) {
                    std::size_t e = s;
                    while (e < v.size() && v[e] == v[s]) ++e;
                    for (std::size_t f = 2; f <= e - s; ++f) w = mul(w, static_cast<Int>(f));
                    s = e;
                }
                sum = add(sum, mul(mul(p[i].coef, q[j].coef), w));
                ++i;
                ++j;
            }
        }
        return sum;
    }

    void factorise(const std::vector<std::int32_t>& members, std::size_t n_basic) {
        const std::size_t n = members.size();
        std::vector<std::vector<Term>> h(n);
        for (std::size_t i = 0; i < n; ++i) h[i] = hermite(poly_[n_basic + members[i]]);
        std::vector<Mtp4Quad> L(n * (n + 1) / 2), D(n);
        auto at = [&](std::size_t i, std::size_t j) -> Mtp4Quad& { return L[i * (i + 1) / 2 + j]; };
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                Mtp4Quad v = Mtp4Quad::from_int128(inner(h[i], h[j]));
                for (std::size_t m = 0; m < j; ++m) {
                    // Exact zeros leave v unchanged and are skipped.
                    if (at(i, m).is_zero() || at(j, m).is_zero()) continue;
                    v = v - at(i, m) * at(j, m) * D[m];
                }
                at(i, j) = std::fabs(D[j].leading()) > 1e-30 ? v / D[j] : Mtp4Quad();
            }
            Mtp4Quad d = Mtp4Quad::from_int128(inner(h[i], h[i]));
            for (std::size_t m = 0; m < i; ++m) {
                if (at(i, m).is_zero()) continue;
                d = d - at(i, m) * at(i, m) * D[m];
            }
            D[i] = d;
            b_.dependent[members[i]] = std::fabs(d.leading()) < 1e-20 ? 1 : 0;
        }
    }
};

}  // namespace

void flag_dependent_products(Basis& basis) { DependencyTest(basis).run(); }

}  // namespace veltrane::mtp4
