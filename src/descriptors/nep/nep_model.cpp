// Reader of NEP model text files. Only the descriptor part of the model is kept: the network
// weights are counted (to find the coefficient blocks behind them) and skipped.
#include "descriptors/nep/nep_model.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <locale.h>
#include <stdexcept>
#include <string_view>

#include "numerics/allocation_budget.hpp"
#include "numerics/checked_arithmetic.hpp"
#include "numerics/quoted_text.hpp"

namespace veltrane::nep {

namespace {

using TokenLine = std::vector<std::string>;

constexpr const char* kElements[] = {
    "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si", "P",  "S",
    "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga", "Ge",
    "As", "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd",
    "In", "Sn", "Sb", "Te", "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd",
    "Tb", "Dy", "Ho", "Er", "Tm", "Yb", "Lu", "Hf", "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg",
    "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac", "Th", "Pa", "U",  "Np", "Pu"};

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

bool starts_with(const std::string& s, std::string_view prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Atomic number of an element symbol (exact, case-sensitive), 0 when unknown.
int atomic_number(const std::string& symbol) {
    for (std::size_t k = 0; k < std::size(kElements); ++k) {
        if (symbol == kElements[k]) return static_cast<int>(k) + 1;
    }
    return 0;
}

// The file as a stream of tokens: '#' starts a comment that runs to the end of the physical
// line, white space separates tokens, and lines without tokens do not count. The reader holds
// one block of the file, one token and (for the header) one line, each bounded, so a file that
// is not a model (binary junk, /dev/zero, a huge text) costs no more memory than a model does.
class NepTokenReader {
public:
    // A header line beyond this is not part of a model (a header naming 94 elements is < 400 B).
    static constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
    // A decimal number beyond this many characters is not a trained parameter.
    static constexpr std::size_t kMaxTokenBytes = std::size_t{1} << 16;

    explicit NepTokenReader(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "rb")) {
        if (file_ == nullptr) throw std::runtime_error("could not open NEP model: " + path);
    }
    ~NepTokenReader() { std::fclose(file_); }
    NepTokenReader(const NepTokenReader&) = delete;
    NepTokenReader& operator=(const NepTokenReader&) = delete;

    // Next line holding at least one token; false at the end of the file. A line longer than
    // kMaxLineBytes throws `too_long`.
    bool next_line(TokenLine& tokens, const char* too_long) {
        tokens.clear();
        std::size_t line_bytes = 0;
        while (true) {
            std::string token;
            const Stop stop = read_token(token, line_bytes, too_long);
            if (!token.empty()) tokens.push_back(std::move(token));
            if (stop == Stop::end_of_file) return !tokens.empty();
            if (stop == Stop::end_of_line) {
                if (!tokens.empty()) return true;
                line_bytes = 0;
            }
        }
    }

    // Next token whatever line it is on; false at the end of the file.
    bool next_token(std::string& token) {
        while (true) {
            std::size_t unbounded = 0;
            token.clear();
            const Stop stop = read_token(token, unbounded, nullptr);
            if (!token.empty()) return true;
            if (stop == Stop::end_of_file) return false;
        }
    }

private:
    enum class Stop { end_of_token, end_of_line, end_of_file };

    static bool is_space(int ch) {
        return ch == ' ' || ch == '\t' || ch == '\v' || ch == '\f' || ch == '\r';
    }

    int get() {
        if (next_ == filled_) {
            filled_ = std::fread(buffer_, 1, sizeof buffer_, file_);
            next_ = 0;
            // A path that opens but cannot be read (a directory, an I/O error) is not a model.
            if (std::ferror(file_)) throw std::runtime_error("could not open NEP model: " + path_);
            if (filled_ == 0) return EOF;
        }
        return static_cast<unsigned char>(buffer_[next_++]);
    }

    // Reads one token into `token` (possibly none) and says what ended it. `line_bytes` counts
    // the bytes of the current line when `too_long` is given.
    Stop read_token(std::string& token, std::size_t& line_bytes, const char* too_long) {
        while (true) {
            const int ch = get();
            if (ch == EOF) return Stop::end_of_file;
            if (too_long != nullptr && ++line_bytes > kMaxLineBytes) fail(too_long);
            if (ch == '\n') return Stop::end_of_line;
            if (ch == '#') {
                int skipped;
                while ((skipped = get()) != EOF && skipped != '\n') {
                }
                return skipped == EOF ? Stop::end_of_file : Stop::end_of_line;
            }
            if (is_space(ch)) {
                if (!token.empty()) return Stop::end_of_token;
                continue;
            }
            // Outside the header (no line bound), a token this long is not a parameter.
            if (too_long == nullptr && token.size() == kMaxTokenBytes) {
                fail("invalid NEP parameter: " + quoted_text(token));
            }
            token.push_back(static_cast<char>(ch));
        }
    }

    std::string path_;
    std::FILE* file_;
    char buffer_[1 << 16];
    std::size_t filled_ = 0;
    std::size_t next_ = 0;
};

// Base-10 integer consuming the whole token and fitting an int.
int parse_int(const std::string& token, const char* label) {
    const char* begin = token.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (token.empty() || end != begin + token.size() || errno == ERANGE || value < INT_MIN ||
        value > INT_MAX) {
        fail(std::string("invalid ") + label + ": " + quoted_text(token));
    }
    return static_cast<int>(value);
}

// Decimal numbers are read in the "C" locale whatever the process locale is, so a model reads
// the same in every program that embeds the module.
locale_t c_numeric_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

// A finite double consuming the whole token. Values too small to represent read as the
// nearest representable number (finite); values too large are infinite and rejected.
double parse_real(const std::string& token, const char* label) {
    const char* begin = token.c_str();
    char* end = nullptr;
    const double value = strtod_l(begin, &end, c_numeric_locale());
    if (token.empty() || end != begin + token.size() || !std::isfinite(value)) {
        fail(std::string("invalid ") + label + ": " + quoted_text(token));
    }
    return value;
}

// Sizes formed from numbers in the file: unsigned 64-bit with an overflow check on every step,
// so a hostile header can never wrap a count and send the reader past the parameter block.
std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, const char* label) {
    return veltrane::checked_mul(a, b, std::string("NEP ") + label + " is too large");
}

std::uint64_t checked_add(std::uint64_t a, std::uint64_t b, const char* label) {
    return veltrane::checked_add(a, b, std::string("NEP ") + label + " is too large");
}

// The next token line of the header section; a missing line is a truncated model.
TokenLine next_line(NepTokenReader& reader) {
    TokenLine line;
    if (!reader.next_line(line, "NEP model line is too long")) fail("unexpected end of NEP model");
    return line;
}

// Regroups a coefficient block from file order ((n*(K+1) + k)*T + t1)*T + t2 to pair order
// ((t1*T + t2)*(n_max+1) + n)*(K+1) + k.
std::vector<double> by_pair(const std::vector<double>& file_order, int types, int n_count,
                            int k_count) {
    std::vector<double> out(file_order.size());
    const std::size_t T = static_cast<std::size_t>(types);
    for (std::size_t n = 0; n < static_cast<std::size_t>(n_count); ++n) {
        for (std::size_t k = 0; k < static_cast<std::size_t>(k_count); ++k) {
            for (std::size_t t1 = 0; t1 < T; ++t1) {
                for (std::size_t t2 = 0; t2 < T; ++t2) {
                    const std::size_t src = ((n * k_count + k) * T + t1) * T + t2;
                    const std::size_t dst = ((t1 * T + t2) * n_count + n) * k_count + k;
                    out[dst] = file_order[src];
                }
            }
        }
    }
    return out;
}

// Reads the header section (element line up to the ANN line) into `model` and returns the
// number of network parameters that come first in the parameter block.
std::uint64_t read_nep_header(NepTokenReader& reader, NepModel& model) {
    // Header: "nep<version>[suffix] T symbol_0 ... symbol_(T-1)". Nothing further is read
    // from a file whose first line is not one.
    TokenLine header;
    if (!reader.next_line(header, "invalid NEP model header") || header.size() < 3 ||
        !starts_with(header[0], "nep")) {
        fail("invalid NEP model header");
    }
    const std::string& kind = header[0];
    const std::string version_text = kind.size() > 3 ? kind.substr(3, 1) : std::string();
    model.version = parse_int(version_text, "NEP version");
    if (model.version < 3 || model.version > 5) fail("unsupported NEP model version");
    for (const char* variant : {"spin", "charge", "dipole", "polar"}) {
        if (kind.find(variant) != std::string::npos) {
            fail("NepCalculator currently supports ordinary NEP descriptors only");
        }
    }
    const int T = parse_int(header[1], "number of NEP atom types");
    if (T < 1 || header.size() != static_cast<std::size_t>(T) + 2) {
        fail("NEP model header has an invalid atom type list");
    }
    model.type_count = T;
    model.species.reserve(T);
    for (int t = 0; t < T; ++t) {
        const std::string& symbol = header[2 + t];
        const int z = atomic_number(symbol);
        if (z == 0) fail("unknown element in NEP model: " + quoted_text(symbol));
        model.species.push_back(z);
        model.element_map.emplace(z, t);  // a repeated symbol keeps its first type
    }

    // Optional ZBL line (its values belong to the short-range repulsion, not the descriptor).
    TokenLine cutoff = next_line(reader);
    if (cutoff[0] == "zbl") cutoff = next_line(reader);

    // Cutoffs: one radial/angular pair for every type, or one pair per type; the two trailing
    // values (neighbour-count limits of the training program) are not needed here.
    if (starts_with(cutoff[0], "spin_")) fail("spin NEP descriptors are not supported by NepCalculator");
    if (cutoff[0] != "cutoff") fail("NEP model is missing cutoff");
    model.type_radial_cutoffs.resize(T);
    model.type_angular_cutoffs.resize(T);
    if (cutoff.size() == 5) {
        const double rc_radial = parse_real(cutoff[1], "radial cutoff");
        const double rc_angular = parse_real(cutoff[2], "angular cutoff");
        std::fill(model.type_radial_cutoffs.begin(), model.type_radial_cutoffs.end(), rc_radial);
        std::fill(model.type_angular_cutoffs.begin(), model.type_angular_cutoffs.end(), rc_angular);
    } else if (cutoff.size() == 2 * static_cast<std::size_t>(T) + 3) {
        for (int t = 0; t < T; ++t) {
            model.type_radial_cutoffs[t] = parse_real(cutoff[1 + 2 * t], "radial cutoff");
            model.type_angular_cutoffs[t] = parse_real(cutoff[2 + 2 * t], "angular cutoff");
        }
    } else {
        fail("NEP cutoff line has an invalid number of values");
    }
    for (int t = 0; t < T; ++t) {
        if (!(model.type_radial_cutoffs[t] > 0.0) || !(model.type_angular_cutoffs[t] > 0.0)) {
            fail("NEP cutoffs must be positive");
        }
    }
    model.radial_cutoff = *std::max_element(model.type_radial_cutoffs.begin(),
                                             model.type_radial_cutoffs.end());
    model.angular_cutoff = *std::max_element(model.type_angular_cutoffs.begin(),
                                              model.type_angular_cutoffs.end());

    const TokenLine n_max = next_line(reader);
    if (n_max.size() != 3 || n_max[0] != "n_max") fail("invalid NEP n_max line");
    model.n_max_radial = parse_int(n_max[1], "radial n_max");
    model.n_max_angular = parse_int(n_max[2], "angular n_max");

    const TokenLine basis = next_line(reader);
    if (basis.size() != 3 || basis[0] != "basis_size") fail("invalid NEP basis_size line");
    model.basis_size_radial = parse_int(basis[1], "radial basis size");
    model.basis_size_angular = parse_int(basis[2], "angular basis size");

    // "l_max L f1 f2 [f3 ... f6]": three-body orders 1..L and the many-body invariants.
    const TokenLine angular = next_line(reader);
    if (angular.size() < 4 || angular[0] != "l_max") fail("invalid NEP l_max line");
    model.l_max = parse_int(angular[1], "l_max");
    if (model.l_max < 0 || model.l_max > 8) fail("NEP l_max must be in [0, 8]");
    int set_flags = 0;
    const std::size_t flag_tokens = std::min<std::size_t>(angular.size(), 8);
    for (std::size_t token = 2; token < flag_tokens; ++token) {
        const bool set = parse_int(angular[token], "NEP angular flag") != 0;
        model.angular_flags[token - 2] = set;
        set_flags += set ? 1 : 0;
    }
    model.angular_block_count = model.l_max + set_flags;
    // 64-bit: n_max values near INT_MAX must not wrap before they are rejected.
    const std::int64_t dimension =
        (static_cast<std::int64_t>(model.n_max_radial) + 1) +
        static_cast<std::int64_t>(model.angular_block_count) *
            (static_cast<std::int64_t>(model.n_max_angular) + 1);
    if (model.n_max_radial < 0 || model.n_max_angular < 0 || model.basis_size_radial < 0 ||
        model.basis_size_angular < 0 || dimension - 1 > 255) {
        fail("invalid NEP descriptor dimensions");
    }
    model.descriptor_dimension = static_cast<int>(dimension);

    const TokenLine ann = next_line(reader);
    if (ann.size() != 3 || ann[0] != "ANN") fail("invalid NEP ANN line");
    const int h1 = parse_int(ann[1], "NEP first hidden layer size");
    const int h2 = parse_int(ann[2], "NEP second hidden layer size");
    if (h1 < 1 || h2 < 0) fail("invalid NEP ANN sizes");

    // Number of network weights and biases in front of the descriptor coefficients.
    const char* network_label = "network parameter count";
    const std::uint64_t D = static_cast<std::uint64_t>(dimension);
    const std::uint64_t H1 = static_cast<std::uint64_t>(h1);
    const std::uint64_t H2 = static_cast<std::uint64_t>(h2);
    const std::uint64_t types = static_cast<std::uint64_t>(T);
    std::uint64_t network = 0;
    if (h2 > 0) {
        if (model.version != 4) fail("unsupported two-layer NEP model");
        const std::uint64_t first = checked_mul(H1, D + 1, network_label);
        const std::uint64_t second = checked_mul(H2, H1 + 2, network_label);
        network = checked_mul(checked_add(first, second, network_label), types, network_label);
    } else {
        const std::uint64_t per_type = checked_mul(H1, D + 2, network_label);
        if (model.version == 3) {
            network = per_type;
        } else if (model.version == 4) {
            network = checked_mul(per_type, types, network_label);
        } else {
            network = checked_mul(checked_add(per_type, 1, network_label), types, network_label);
        }
    }

    return network;
}

// Reads the parameter block: every remaining token must be a finite number; the network
// parameters and the unused value are checked and dropped, the descriptor's coefficients and
// scalers kept. What is held is bounded by what the header declares.
void read_parameter_block(NepTokenReader& reader, std::uint64_t network, NepModel& model) {
    const int T = model.type_count;
    const std::uint64_t types = static_cast<std::uint64_t>(T);
    const std::uint64_t D = static_cast<std::uint64_t>(model.descriptor_dimension);
    // Block sizes. A size that does not fit is reported after the tokens have been checked,
    // as a bad token comes first in the file.
    std::uint64_t radial_count = 0, angular_count = 0, radial_start = 0, needed = 0;
    std::exception_ptr size_error;
    try {
        const std::uint64_t type_pairs = checked_mul(types, types, "radial coefficients");
        const std::uint64_t radial_basis =
            checked_mul(static_cast<std::uint64_t>(model.n_max_radial) + 1,
                        static_cast<std::uint64_t>(model.basis_size_radial) + 1, "radial basis");
        radial_count = checked_mul(radial_basis, type_pairs, "radial coefficients");
        const std::uint64_t angular_basis =
            checked_mul(static_cast<std::uint64_t>(model.n_max_angular) + 1,
                        static_cast<std::uint64_t>(model.basis_size_angular) + 1, "angular basis");
        angular_count = checked_mul(angular_basis, type_pairs, "angular coefficients");
        // Layout: network parameters, one unused value, radial and angular coefficients, scalers.
        const char* total_label = "parameter count";
        radial_start = checked_add(network, 1, total_label);
        needed = checked_add(checked_add(checked_add(radial_start, radial_count, total_label),
                                         angular_count, total_label),
                             D, total_label);
    } catch (const std::overflow_error&) {
        size_error = std::current_exception();
    }

    // Values are appended as the file supplies them (never reserved from the header's counts);
    // half the allocatable memory leaves room for the copy a growing vector makes.
    const double max_kept = static_cast<double>(allocatable_bytes()) / (2.0 * sizeof(double));
    std::vector<double> kept;
    std::uint64_t position = 0;
    std::string token;
    while (reader.next_token(token)) {
        const double value = parse_real(token, "NEP parameter");
        if (!size_error && position >= radial_start && position < needed) {
            if (!(static_cast<double>(kept.size()) < max_kept)) {
                throw AllocationTooLarge("NEP model parameters do not fit in memory");
            }
            kept.push_back(value);
        }
        ++position;
    }
    if (size_error) std::rethrow_exception(size_error);
    if (position < needed) fail("NEP model parameter block is truncated");

    const auto block = [&](std::uint64_t start, std::uint64_t count) {
        return std::vector<double>(kept.begin() + static_cast<std::ptrdiff_t>(start),
                                   kept.begin() + static_cast<std::ptrdiff_t>(start + count));
    };
    model.radial_coefficients = block(0, radial_count);
    model.angular_coefficients = block(radial_count, angular_count);
    model.descriptor_scalers = block(radial_count + angular_count, D);
}

// Regrouped coefficient tables and the cutoff of every ordered pair of types.
void build_pair_tables(NepModel& model) {
    const int T = model.type_count;
    model.radial_coefficients_by_pair = by_pair(model.radial_coefficients, T, model.n_max_radial + 1,
                                                 model.basis_size_radial + 1);
    model.angular_coefficients_by_pair = by_pair(
        model.angular_coefficients, T, model.n_max_angular + 1, model.basis_size_angular + 1);
    const std::size_t type_pairs = static_cast<std::size_t>(T) * static_cast<std::size_t>(T);
    model.pair_radial_cutoffs.resize(type_pairs);
    model.pair_angular_cutoffs.resize(type_pairs);
    for (int t1 = 0; t1 < T; ++t1) {
        for (int t2 = 0; t2 < T; ++t2) {
            const std::size_t p = static_cast<std::size_t>(t1) * T + t2;
            model.pair_radial_cutoffs[p] =
                (model.type_radial_cutoffs[t1] + model.type_radial_cutoffs[t2]) / 2.0;
            model.pair_angular_cutoffs[p] =
                (model.type_angular_cutoffs[t1] + model.type_angular_cutoffs[t2]) / 2.0;
        }
    }
}

}  // namespace

std::shared_ptr<const NepModel> load_nep_model(const std::string& path) {
    NepTokenReader reader(path);
    auto model = std::make_shared<NepModel>();
    model->model_path = path;
    const std::uint64_t network = read_nep_header(reader, *model);
    read_parameter_block(reader, network, *model);
    build_pair_tables(*model);
    return model;
}

}  // namespace veltrane::nep
