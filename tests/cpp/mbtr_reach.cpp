// Command-line driver of MBTR that computes the same rows twice: as the calculator does (pairs
// accepted within the reach of the contributions, listed in the documented radius's order) and
// with a plain search at the documented radius (or any other radius given on the command line),
// for tests that compare them bit for bit.
//
// stdin:  geometry weighting grid_min grid_max grid_sigma grid_n scale threshold r_cut local
//         normalization sharpness
//         n_species, then the species
//         n_structures
//         per structure: 9 cell values (rows), atom count n, then n lines "Z x y z"
// arguments (optional, any order): the radius of the plain search (default the documented one);
//         "every-bin": the plain run evaluates both erf values of every bin of every block, the
//         broadening formula as it stands, instead of the windowed and cached one.
// stdout: "radii <documented> <trimmed>" then one line per row of each run ("trimmed" rows,
//         then "wide" rows), values as 16 hexadecimal digits of their bits; or "error <message>".
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <vector>

#include "batch_input.hpp"
#include "descriptors/mbtr/mbtr.hpp"

int main(int argc, char** argv) {
    using namespace veltrane;
    using namespace veltrane::mbtr;
    MbtrParameters p;
    int local = 0;
    std::cin >> p.geometry >> p.weighting >> p.grid_min >> p.grid_max >> p.grid_sigma >> p.grid_n >> p.scale >>
        p.threshold >> p.r_cut >> local >> p.normalization >> p.sharpness;
    p.local = local != 0;
    std::size_t n_species = 0;
    std::cin >> n_species;
    p.species.resize(n_species);
    for (auto& z : p.species) std::cin >> z;
    std::int64_t n_structures = 0;
    std::cin >> n_structures;
    test_drivers::InputBatch input = test_drivers::read_batch(std::cin, n_structures, true);
    const StructureBatch batch = input.view();
    try {
        const double documented = mbtr_neighbor_cutoff(p);
        double wide = documented;
        Broadening broadening = Broadening::windowed;
        for (int k = 1; k < argc; ++k) {
            if (std::strcmp(argv[k], "every-bin") == 0) {
                broadening = Broadening::every_bin;
            } else {
                wide = std::strtod(argv[k], nullptr);
            }
        }
        const double trimmed = mbtr_trims_radius(p) ? mbtr_contribution_reach(p) : documented;
        ComputeControl control;
        CallControl call_a(control);
        ResultBuffer a = compute_mbtr(batch, p, call_a);
        CallControl call_b(control);
        ResultBuffer b = compute_mbtr(batch, p, call_b, wide, broadening);
        std::printf("radii %.17g %.17g\n", documented, trimmed);
        for (ResultBuffer* run : {&a, &b}) {
            const ResultShape shape = run->shape();
            for (std::int64_t r = 0; r < shape.rows; ++r) {
                for (std::int64_t c = 0; c < shape.columns; ++c) {
                    std::printf("%016" PRIx64, std::bit_cast<std::uint64_t>(run->data()[r * shape.columns + c]));
                }
                std::printf("\n");
            }
        }
    } catch (const std::exception& error) {
        std::printf("error %s\n", error.what());
    }
    return 0;
}
