// Drives the Featomic-compatible special functions and radial basis directly, for the tests:
// one request per input line, one answer line (17 significant digits, or "error <message>").
//   hyp1f1 a b z      -> M(a, b, z)
//   e1 x              -> E1(x)
//   factor k sigma p  -> LODE potential factor
//   basis N l radius  -> sigma_0..sigma_{N-1} then M[a][j] row-major
//   integral N l radius r sigma -> R_0(r)..R_{N-1}(r)
//   dintegral N l radius r sigma -> R_0(r)..R_{N-1}(r) then dR_0/dr..dR_{N-1}/dr
//   dfactor k sigma p -> d/dk of the LODE potential factor
//   table N L radius sigma r... -> ready flag, derivative-ready flag, then per r: the direct
//       raw values (before the basis matrix), the table's, the direct raw derivatives, the
//       table's ((L+1) N each)
//   kvectors k_c c00 c01 ... c22 -> count then k_x k_y k_z |k| per vector
#include <cstdio>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "descriptors/featomic/featomic_lode.hpp"
#include "descriptors/featomic/featomic_special_functions.hpp"
#include "descriptors/featomic/gto_radial_basis.hpp"
#include "descriptors/featomic/gto_radial_table.hpp"
#include "numerics/radial_memo.hpp"

using namespace veltrane::featomic;

static void print(const std::vector<double>& v) {
    for (std::size_t i = 0; i < v.size(); ++i) std::printf(i ? " %.17g" : "%.17g", v[i]);
    std::printf("\n");
}

// Reads one number with strtod, so that "nan" and "inf" are accepted.
static double next(std::istringstream& in) {
    std::string token;
    in >> token;
    return std::stod(token);
}

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op;
        in >> op;
        try {
            if (op == "hyp1f1") {
                const double a = next(in), b = next(in), z = next(in);
                print({hyp1f1(a, b, z)});
            } else if (op == "e1") {
                const double x = next(in);
                print({exponential_integral_e1(x)});
            } else if (op == "factor") {
                const double k = next(in), sigma = next(in);
                int p;
                in >> p;
                print({lode_potential_factor(k, sigma, p)});
            } else if (op == "basis") {
                long n;
                int l;
                in >> n >> l;
                const double radius = next(in);
                GtoRadialBasis b = build_gto_radial_basis(n, l, radius);
                std::vector<double> out = b.sigma;
                out.insert(out.end(), b.matrix.begin(), b.matrix.end());
                print(out);
            } else if (op == "integral") {
                long n;
                int l;
                in >> n >> l;
                const double radius = next(in), r = next(in), sigma = next(in);
                GtoRadialBasis b = build_gto_radial_basis(n, l, radius);
                std::vector<double> out(n);
                gto_radial_integral(b, l, r, sigma, out.data());
                print(out);
            } else if (op == "dintegral") {
                long n;
                int l;
                in >> n >> l;
                const double radius = next(in), r = next(in), sigma = next(in);
                GtoRadialBasis b = build_gto_radial_basis(n, l, radius);
                GtoRadialIntegrator integrator({&b}, {l}, sigma);
                std::vector<double> out(2 * n);
                integrator.evaluate_with_derivative(r, out.data(), out.data() + n);
                print(out);
            } else if (op == "dfactor") {
                const double k = next(in), sigma = next(in);
                int p;
                in >> p;
                print({lode_potential_factor_derivative(k, sigma, p, lode_potential_factor(k, sigma, p))});
            } else if (op == "table") {
                long n;
                int max_l;
                in >> n >> max_l;
                const double radius = next(in), sigma = next(in);
                std::vector<GtoRadialBasis> bases;
                for (int l = 0; l <= max_l; ++l) bases.push_back(build_gto_radial_basis(n, l, radius));
                GtoRadialIntegrator integrator(bases, max_l + 1, sigma);
                GtoRadialTable table;
                table.prepare(integrator, static_cast<std::int32_t>(n), max_l + 1, radius, sigma, true);
                const std::size_t w = integrator.width();
                std::vector<double> out = {table.ready() ? 1.0 : 0.0, table.derivative_ready() ? 1.0 : 0.0};
                std::vector<double> a(w), b(w), c(w), d(w);
                std::string token;
                // Raw functions (before the basis matrix): the tabulated ones.
                while (in >> token) {
                    const double r = std::stod(token);
                    integrator.evaluate_raw(r, a.data(), c.data());
                    if (table.ready()) table.evaluate_raw(r, b.data());
                    if (table.derivative_ready()) table.evaluate_raw_derivative(r, d.data());
                    for (const auto* v : {&a, &b, &c, &d}) out.insert(out.end(), v->begin(), v->end());
                }
                print(out);
            } else if (op == "memo") {
                // Fills a memo with `count` distinct keys of `width` values; prints how many it
                // holds afterwards and its capacity in rows.
                long count, width;
                in >> count >> width;
                veltrane::RadialMemo memo;
                memo.retag(0, {1.0}, static_cast<std::size_t>(width));
                for (long i = 0; i < count; ++i) {
                    double* row = memo.insert(veltrane::double_bits(1.0 + static_cast<double>(i)));
                    for (long j = 0; j < width; ++j) row[j] = static_cast<double>(i);
                }
                const double* last = memo.find(veltrane::double_bits(static_cast<double>(count)));
                print({static_cast<double>(memo.entries()),
                       static_cast<double>(veltrane::RadialMemo::capacity_values / width),
                       last ? last[width - 1] : -1.0});
            } else if (op == "kvectors") {
                const double kc = next(in);
                double cell[9];
                for (double& c : cell) c = next(in);
                std::vector<double> out;
                for (const ReciprocalVector& k : reciprocal_vectors(cell, kc)) {
                    out.insert(out.end(), {k.k[0], k.k[1], k.k[2], k.norm});
                }
                print(out);
            }
        } catch (const std::exception& e) {
            std::printf("error %s\n", e.what());
        }
    }
    return 0;
}
