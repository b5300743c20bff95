// Times the C00PS-MLFF calculator on one structure read from stdin with both evaluations of the
// angular block (addition theorem and the literal double sum over neighbour pairs) and reports
// the largest deviation between them. Built and run by bench_c00ps_mlff.py.
//
// stdin: n_species species... n_atoms, then per atom "Z x y z", then the 9 cell values.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <vector>

#include "descriptors/c00ps_mlff/c00ps_mlff_calculator.hpp"

using namespace veltrane;
using namespace veltrane::c00ps;

int main() {
    int n_species = 0, n_atoms = 0;
    std::cin >> n_species;
    C00PSMlffOptions options;
    options.species.resize(n_species);
    for (auto& z : options.species) std::cin >> z;
    std::cin >> n_atoms;
    std::vector<std::int32_t> numbers(n_atoms), pbc{1, 1, 1};
    std::vector<double> positions(3 * n_atoms), cell(9);
    for (int a = 0; a < n_atoms; ++a) std::cin >> numbers[a] >> positions[3 * a] >> positions[3 * a + 1] >> positions[3 * a + 2];
    for (double& c : cell) std::cin >> c;
    std::int64_t offsets[2] = {0, n_atoms};
    StructureBatch batch{numbers.data(), positions.data(), cell.data(), pbc.data(), offsets, 1, n_atoms};

    C00PSMlffCalculator calc(options);
    const std::int64_t width = calc.feature_count();
    std::vector<double> fast(n_atoms * width), slow(n_atoms * width);
    ComputeControl control;
    auto best = [&](AngularSum method, std::vector<double>& out, int repeat) {
        double t_best = 1e300;
        for (int r = 0; r < repeat; ++r) {
            CallControl call(control);
            const auto t0 = std::chrono::steady_clock::now();
            ResultBuffer rows = calc.compute(batch, call, method);
            const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            t_best = std::min(t_best, t);
            std::copy(rows.data(), rows.data() + n_atoms * width, out.begin());
        }
        return t_best;
    };
    const double t_fast = best(AngularSum::addition_theorem, fast, 5);
    const double t_slow = best(AngularSum::pair_double_sum, slow, 2);
    // Deviation relative to each row's largest entry.
    double worst = 0.0;
    for (int a = 0; a < n_atoms; ++a) {
        double scale = 0.0;
        for (std::int64_t e = 0; e < width; ++e) scale = std::max(scale, std::fabs(slow[a * width + e]));
        for (std::int64_t e = 0; e < width; ++e) {
            worst = std::max(worst, std::fabs(fast[a * width + e] - slow[a * width + e]) / scale);
        }
    }
    std::printf("%.3f %.3f %.3e %lld\n", t_fast / n_atoms * 1e6, t_slow / n_atoms * 1e6, worst,
                static_cast<long long>(width));
    return 0;
}
