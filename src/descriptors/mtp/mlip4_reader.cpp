// Reader of MLIP-4 JSON potentials: the document layout, the radial basis and the basis-function
// definitions, compiled into the evaluation graph.
//
//   {"pair_descriptor_pot": {            (or "PairDescriptorPot"; the root may also be
//      "species_order": [14, 32],         ["<class>", {...}])
//      "params": [...],                   radial coefficients first, then the fitted rest
//      "hypers": [scaling, ...],          optional
//      "radial_basis": ["RadialBasisChebyshev", {"basis_size": 8, "mindist": 2, "maxdist": 5}],
//      "mtp_basis": {"is_orth": true,
//                    "basis_functions": [[mu_0 .. mu_(k-1), A row-major], ...]}}}
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "descriptors/mtp/mlip4_json.hpp"
#include "descriptors/mtp/native_mtp4_model.hpp"
#include "numerics/checked_arithmetic.hpp"

namespace veltrane::mtp {

using mtp4::Mtp4Json;

namespace {

mtp4::BasisKey read_definition(const Mtp4Json& entry) {
    if (entry.kind() != Mtp4Json::array) throw std::invalid_argument("MLIP-4 mtp_basis entry must be an integer array");
    mtp4::BasisKey key;
    key.list.reserve(entry.size());
    for (const Mtp4Json v : entry.elements()) key.list.push_back(v.as_int());
    const double L = static_cast<double>(key.list.size());
    const double k = std::round((std::sqrt(4.0 * L + 1.0) - 1.0) / 2.0);
    if (!(k >= 1.0) || k * (k + 1.0) != L) {
        throw std::invalid_argument("MLIP-4 basis function has a nonsquare tensor matrix");
    }
    key.k = static_cast<std::int32_t>(k);
    for (std::int32_t v : key.list) {
        if (v < 0) throw std::invalid_argument("MLIP-4 basis function contains a negative index");
    }
    return key;
}

}  // namespace

void read_mlip4_potential(NativeMtp4Model& model, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::invalid_argument("cannot open MLIP-4 JSON potential '" + path + "'");
    // Read at its size in one piece where the size is known (a regular file), so the text is
    // held once; otherwise (a pipe) read to the end.
    std::string text;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size > 0) {
        text.resize(static_cast<std::size_t>(size));
        in.read(text.data(), size);
        text.resize(static_cast<std::size_t>(in.gcount()));
    } else {
        in.clear();
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const mtp4::Mtp4Document document = mtp4::parse_mlip4_json(text);
    std::string().swap(text);  // the tree holds what is needed from here on
    const Mtp4Json doc = document.root();

    std::optional<Mtp4Json> root;
    if (doc.kind() == Mtp4Json::object) {
        root = doc;
    } else if (doc.kind() == Mtp4Json::array && doc.size() == 2 &&
               doc.item(0).kind() == Mtp4Json::string_kind && doc.item(1).kind() == Mtp4Json::object) {
        root = doc.item(1);
    } else {
        throw std::invalid_argument("MLIP-4 potential JSON must be an object or [class, object]");
    }
    const std::optional<Mtp4Json> pot_ptr = root->find("PairDescriptorPot");
    const Mtp4Json pot = pot_ptr ? *pot_ptr : root->member("pair_descriptor_pot");
    const Mtp4Json basis = pot.member("mtp_basis");

    const Mtp4Json::Items species = pot.member("species_order").elements();
    model.species_order.reserve(species.size());
    for (const Mtp4Json v : species) model.species_order.push_back(v.as_int());
    model.species_count = static_cast<std::int32_t>(model.species_order.size());
    const Mtp4Json::Items params = pot.member("params").elements();
    model.params.reserve(params.size());
    for (const Mtp4Json v : params) model.params.push_back(v.as_finite());
    if (const std::optional<Mtp4Json> hypers = pot.find("hypers"); hypers && !hypers->elements().empty()) {
        model.scaling = (*hypers->elements().begin()).as_finite();
    }

    const Mtp4Json radial = pot.member("radial_basis");
    if (radial.kind() != Mtp4Json::array || radial.size() != 2) {
        throw std::invalid_argument("invalid MLIP-4 radial_basis JSON");
    }
    const std::string radial_class(radial.item(0).as_string());
    model.basis_size = radial.item(1).member("basis_size").as_int();
    mtp4::setup_radial_basis(model, radial_class, radial.item(1));

    model.is_orth = basis.member("is_orth").as_bool();
    std::vector<mtp4::BasisKey> definitions;
    for (const Mtp4Json entry : basis.member("basis_functions").elements()) {
        definitions.push_back(read_definition(entry));
    }
    // The evaluation's own limits (tensor count, rank, symmetric contractions) only once every
    // entry has passed the format checks, so a format error anywhere is the one reported.
    for (const mtp4::BasisKey& def : definitions) mtp4::check_basis_definition(def);
    std::sort(definitions.begin(), definitions.end());
    definitions.erase(std::unique(definitions.begin(), definitions.end()), definitions.end());

    for (const mtp4::BasisKey& def : definitions) mtp4::decompose_basis_function(model, def);
    mtp4::build_evaluation_graph(model, definitions);

    // outputs + S + S*S*F*B parameters at least; a size that overflows is certainly longer
    // than the file's list.
    const std::string shorter = "MLIP-4 MTP params is shorter than the parsed descriptor basis";
    std::int64_t needed = 0;
    try {
        const std::int64_t S = model.species_count;
        const std::int64_t radial_count = checked_mul(checked_mul(checked_mul(S, S, shorter), model.basis.radial_funcs, shorter),
                                                      std::int64_t{model.basis_size}, shorter);
        needed = checked_add(checked_add(static_cast<std::int64_t>(model.outputs.size()), S, shorter), radial_count, shorter);
    } catch (const std::overflow_error&) {
        throw std::invalid_argument(shorter);
    }
    if (static_cast<std::int64_t>(model.params.size()) < needed ||
        model.basis.radial_funcs > std::numeric_limits<std::int32_t>::max()) {
        throw std::invalid_argument(shorter);
    }
    model.radial_funcs_count = static_cast<std::int32_t>(model.basis.radial_funcs);
}

}  // namespace veltrane::mtp
