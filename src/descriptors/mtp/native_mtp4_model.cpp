#include "descriptors/mtp/native_mtp4_model.hpp"

#include <stdexcept>

namespace veltrane::mtp {

namespace {
[[noreturn]] void refuse_mlip4() {
    throw std::invalid_argument("MLIP-4 JSON potentials are not supported by this build");
}
}  // namespace

void read_mlip4_potential(NativeMtp4Model&, const std::string&) { refuse_mlip4(); }

// Unreachable while read_mlip4_potential refuses every file; kept so the calculator's dispatch
// on the model kind is complete and can never fall through to another evaluation.
void compute_mlip4_rows(const NativeMtp4Model&, const MtpOptions&, const StructureBatch&, double*,
                        CallControl&) {
    refuse_mlip4();
}

}  // namespace veltrane::mtp
