/*
 * Builds an n-point Gauss-Legendre rule: Newton's method finds the non-negative roots of P_n with
 * their weights, and these are mirrored into one node list in ascending order.
 */
#include "numerics/constants.hpp"
#include "numerics/gauss_legendre.hpp"

#include <algorithm>
#include <cmath>

namespace veltrane {

QuadratureRule gauss_legendre_rule(int n) {
    QuadratureRule rule;
    if (n < 1) return rule;
    // n = 5 gives 3 roots (two positive and the middle 0); n = 4 gives 2.
    const int roots = (n + 1) / 2;  // for odd n the last one is the middle node x = 0
    std::vector<double> x_pos(roots), w_pos(roots);
    for (int i = 0; i < roots; ++i) {
        double x = std::cos(kPi * (i + 0.75) / (n + 0.5));
        double derivative = 0.0;
        for (int step = 0; step < 100; ++step) {
            double p_prev = 1.0, p = x;
            for (int k = 2; k <= n; ++k) {
                const double p_next = ((2.0 * k - 1.0) * x * p - (k - 1.0) * p_prev) / k;
                p_prev = p;
                p = p_next;
            }
            if (n == 1) p_prev = 1.0;
            derivative = n * (x * p - p_prev) / (x * x - 1.0);
            const double dx = p / derivative;
            x -= dx;
            if (std::fabs(dx) < 3e-14) break;
        }
        x_pos[i] = x;
        // The derivative is the one from the last Newton step, taken at the point just before the
        // final update of x.
        w_pos[i] = 2.0 / ((1.0 - x * x) * derivative * derivative);
    }
    // Roots were found from the largest down; the rule lists nodes ascending.
    const bool odd = n % 2 == 1;
    // x_pos is descending, so its negatives come out ascending; for odd n the middle root is
    // skipped here so that it appears only once.
    for (int i = 0; i < roots; ++i) {
        if (odd && i == roots - 1) continue;
        rule.nodes.push_back(-x_pos[i]);
        rule.weights.push_back(w_pos[i]);
    }
    if (odd) {
        rule.nodes.push_back(x_pos[roots - 1]);
        rule.weights.push_back(w_pos[roots - 1]);
    }
    // The positive half is emitted from the smallest root up. For n = 3 (x_pos = {0.7746, 0}) the
    // nodes are -0.7746, 0, 0.7746.
    for (int i = roots - 1 - (odd ? 1 : 0); i >= 0; --i) {
        rule.nodes.push_back(x_pos[i]);
        rule.weights.push_back(w_pos[i]);
    }
    return rule;
}

}  // namespace veltrane
