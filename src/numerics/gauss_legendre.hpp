// Gauss-Legendre quadrature on [-1, 1].
#pragma once

#include <vector>

namespace veltrane {

struct QuadratureRule {
    std::vector<double> nodes;    // ascending
    std::vector<double> weights;  // same order as the nodes
};

// n-point rule. The positive roots of P_n are found by Newton's method started from
// cos(pi (i + 0.75) / (n + 0.5)), i = 0, 1, ..., stopping when a step falls below 3e-14 or after
// 100 steps; P_n comes from the three-term recurrence and P_n' = n (x P_n - P_(n-1)) / (x^2 - 1).
// Each root gives the nodes +-x with weight 2 / ((1 - x^2) P_n'^2), P_n' taken at the last
// Newton point. n < 1 gives an empty rule.
QuadratureRule gauss_legendre_rule(int n);

}  // namespace veltrane
