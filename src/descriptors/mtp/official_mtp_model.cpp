// MLIP-2 potential reader. The format is read strictly in order with formatted stream extraction
// (classic locale): keys, "=" and values are whitespace-separated tokens. Only the radial basis,
// the radial coefficients and the moment index tables are read; everything after
// alpha_moment_mapping (the fitted energy coefficients) is never looked at.
//
// Sizes come from the file, so tables are never sized from a count up front: they grow as
// their values are actually read, which bounds the memory by the length of the file, and the
// product S*S*F*B is checked for overflow before anything depends on it.
#include "descriptors/mtp/official_mtp_model.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <limits>
#include <locale>
#include <stdexcept>

#include "numerics/checked_arithmetic.hpp"
#include "numerics/quoted_text.hpp"

namespace veltrane::mtp {

namespace {

// Entries reserved ahead of reading; larger tables grow geometrically as values arrive.
constexpr std::int64_t max_reserve = 1 << 16;
// A keyword, a basis name or a species name beyond this is not part of a potential.
constexpr int max_token_bytes = 1 << 16;

class Mlip2Reader {
public:
    Mlip2Reader(std::istream& in, const std::string& path) : in_(in), path_(path) {}

    [[noreturn]] void fail(const std::string& detail) const {
        throw std::invalid_argument("invalid MLIP-2 MTP potential '" + path_ + "': " + detail);
    }

    // Reads one token; `missing` is the detail when there is none. A token is read at most
    // max_token_bytes + 1 bytes at a time, so a file that never separates its bytes (binary
    // junk, a device) is refused instead of being read whole into one string.
    std::string token_or(const std::string& missing) {
        std::string t;
        if (!(in_ >> std::setw(max_token_bytes + 1) >> t)) fail(missing);
        if (t.size() > static_cast<std::size_t>(max_token_bytes)) {
            fail("token longer than " + std::to_string(max_token_bytes) + " bytes: " + quoted_text(t));
        }
        return t;
    }
    // A keyword or "=": one byte more than it is long tells a longer token apart.
    void expect(const std::string& x) {
        std::string t;
        if (!(in_ >> std::setw(static_cast<int>(x.size()) + 1) >> t) || t != x) fail("expected '" + x + "'");
    }
    std::string name(const std::string& item) { return token_or("could not read " + item); }
    double real(const std::string& item) {
        double v = 0.0;
        if (!(in_ >> v)) fail("could not read " + item);
        return v;
    }
    std::int32_t integer(const std::string& item) {
        std::int32_t v = 0;
        if (!(in_ >> v)) fail("could not read " + item);
        return v;
    }
    char character(const std::string& item) {
        char c = 0;
        if (!(in_ >> c)) fail("could not read " + item);
        return c;
    }
    // `key = <int>`
    std::int32_t keyed_integer(const std::string& key) {
        expect(key);
        expect("=");
        return integer(key);
    }

    // A brace list of n values, any single character between consecutive values.
    template <class T, class Read>
    void brace_list(const std::string& list, std::int64_t n, std::vector<T>& dest, Read read) {
        if (character(list + " opening brace") != '{') fail("expected opening brace for " + list);
        for (std::int64_t v = 0; v < n; ++v) {
            dest.push_back(read(list + " value"));
            if (v + 1 < n) character(list + " separator");
        }
        if (character(list + " closing brace") != '}') fail("expected closing brace for " + list);
    }

    void rows(const std::string& table, std::int32_t n, std::vector<std::array<std::int32_t, 4>>& dest) {
        expect(table);
        expect("=");
        if (character(table + " opening brace") != '{') fail("expected opening brace for " + table);
        dest.clear();
        dest.reserve(static_cast<std::size_t>(std::min<std::int64_t>(std::max(n, 0), max_reserve)));
        for (std::int32_t r = 0; r < n; ++r) {
            // Anything before the row's opening brace is skipped.
            while (character(table + " row") != '{') {
            }
            std::array<std::int32_t, 4> row{};
            for (int v = 0; v < 4; ++v) {
                row[v] = integer(table + " value");
                if (v < 3) character(table + " separator");
            }
            if (character(table + " row closing brace") != '}') {
                fail("expected row closing brace for " + table);
            }
            dest.push_back(row);
            // One character between rows, whatever it is.
            if (r + 1 < n) character(table + " row separator");
        }
        if (character(table + " closing brace") != '}') fail("expected closing brace for " + table);
    }

private:
    std::istream& in_;
    const std::string& path_;
};

// Header line: exactly `expected`, optionally followed by a carriage return (CR LF files).
// At most expected.size() + 2 characters are looked at: any longer line is wrong anyway, and a
// file that never ends a line (a device, a binary blob) is not read into memory.
bool header_line_is(std::istream& in, const std::string& expected) {
    std::string line;
    for (std::istream::int_type c = in.get(); c != '\n'; c = in.get()) {
        if (c == std::istream::traits_type::eof()) {
            if (line.empty()) return false;  // no line at all
            break;                           // last line without a newline
        }
        line.push_back(static_cast<char>(c));
        if (line.size() > expected.size() + 1) return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line == expected;
}

void read_mlip2(OfficialMtpModel& model, std::istream& in, const std::string& path) {
    Mlip2Reader r(in, path);

    if (!header_line_is(in, "MTP")) r.fail("file is not in MTP format");
    if (!header_line_is(in, "version = 1.1.0")) r.fail("only MTP version 1.1.0 is supported");

    std::string tok = r.token_or("missing potential header");
    if (tok == "potential_name") {
        r.expect("=");
        r.name("potential_name");  // not needed by the descriptor
        tok = r.token_or("missing species_count");
    }
    if (tok == "scaling") {
        r.expect("=");
        model.scaling = r.real("scaling");
        tok = r.token_or("missing species_count");
    }
    if (tok != "species_count") r.fail("expected species_count");
    r.expect("=");
    model.species_count = r.integer("species_count");
    if (model.species_count < 1) r.fail("species_count must be positive");

    tok = r.token_or("missing radial_basis_type");
    if (tok == "potential_tag") {
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');  // the tag, whatever the line holds
        tok = r.token_or("missing radial_basis_type");
    }
    if (tok != "radial_basis_type") r.fail("expected radial_basis_type");
    r.expect("=");
    model.radial_basis_type = r.name("radial_basis_type");
    if (model.radial_basis_type != "RBChebyshev" && model.radial_basis_type != "RBChebyshev_repuls") {
        r.fail("only RBChebyshev and RBChebyshev_repuls potentials are currently supported");
    }

    tok = r.token_or("missing radial basis parameters");
    if (tok == "scaling") {
        r.expect("=");
        model.scaling *= r.real("radial basis scaling");
        tok = r.token_or("missing min_dist");
    }
    if (tok != "min_dist") r.fail("expected min_dist");
    r.expect("=");
    model.min_dist = r.real("min_dist");
    r.expect("max_dist");
    r.expect("=");
    model.max_dist = r.real("max_dist");
    model.radial_basis_size = r.keyed_integer("radial_basis_size");
    if (!std::isfinite(model.min_dist) || !std::isfinite(model.max_dist) || !(model.min_dist >= 0.0) ||
        !(model.min_dist < model.max_dist) || model.radial_basis_size < 1) {
        r.fail("invalid radial basis parameters");
    }
    model.radial_funcs_count = r.keyed_integer("radial_funcs_count");
    if (model.radial_funcs_count < 1) r.fail("radial_funcs_count must be positive");

    r.expect("radial_coeffs");
    const std::int64_t S = model.species_count, F = model.radial_funcs_count,
                       B = model.radial_basis_size;
    const std::string too_large = "radial coefficient table is too large";
    std::int64_t total = 0;
    try {
        total = checked_mul(checked_mul(checked_mul(S, S, too_large), F, too_large), B, too_large);
    } catch (const std::overflow_error&) {
        r.fail(too_large);
    }
    if (static_cast<std::uint64_t>(total) > model.radial_coeffs.max_size()) r.fail(too_large);
    model.radial_coeffs.clear();
    model.radial_coeffs.reserve(static_cast<std::size_t>(std::min(total, max_reserve)));
    auto read_real = [&](const std::string& item) { return r.real(item); };
    // Blocks come in the order 0-0, 0-1, ..., so appending keeps ((i*S + j)*F + mu)*B + m.
    for (std::int64_t i = 0; i < S; ++i) {
        for (std::int64_t j = 0; j < S; ++j) {
            const std::string label = r.name("radial species pair");
            if (label != std::to_string(i) + "-" + std::to_string(j)) {
                r.fail("unexpected radial coefficient block " + quoted_text(label));
            }
            for (std::int64_t mu = 0; mu < F; ++mu) {
                r.brace_list("radial coefficients", B, model.radial_coeffs, read_real);
            }
        }
    }

    model.alpha_moments_count = r.keyed_integer("alpha_moments_count");
    const std::int32_t basic_count = r.keyed_integer("alpha_index_basic_count");
    if (model.alpha_moments_count < 1 || basic_count < 1) r.fail("alpha counts must be positive");
    r.rows("alpha_index_basic", basic_count, model.alpha_index_basic);

    const std::int32_t times_count = r.keyed_integer("alpha_index_times_count");
    if (times_count < 0) r.fail("alpha_index_times_count must not be negative");
    r.rows("alpha_index_times", times_count, model.alpha_index_times);

    const std::int32_t scalar_count = r.keyed_integer("alpha_scalar_moments");
    if (scalar_count < 1) r.fail("alpha_scalar_moments must be positive");
    r.expect("alpha_moment_mapping");
    r.expect("=");
    model.alpha_moment_mapping.clear();
    model.alpha_moment_mapping.reserve(
        static_cast<std::size_t>(std::min<std::int64_t>(scalar_count, max_reserve)));
    r.brace_list("alpha_moment_mapping", scalar_count, model.alpha_moment_mapping,
                 [&](const std::string& item) { return r.integer(item); });

    const std::int32_t count = model.alpha_moments_count;
    for (const auto& q : model.alpha_index_basic) {
        if (q[0] < 0 || q[0] >= model.radial_funcs_count || q[1] < 0 || q[2] < 0 || q[3] < 0) {
            r.fail("alpha_index_basic contains an out-of-range value");
        }
    }
    auto in_range = [count](std::int32_t v) { return v >= 0 && v < count; };
    for (const auto& t : model.alpha_index_times) {
        if (!in_range(t[0]) || !in_range(t[1]) || !in_range(t[3])) {
            r.fail("alpha_index_times contains an out-of-range value");
        }
    }
    for (std::int32_t v : model.alpha_moment_mapping) {
        if (!in_range(v)) r.fail("alpha_moment_mapping contains an out-of-range value");
    }
    if (!std::isfinite(model.scaling)) r.fail("scaling must be finite");
    // The basic moments fill the first entries of the moment array of alpha_moments_count
    // entries; more basic rows than entries cannot be evaluated. Checked after the format's own
    // checks, so a file that breaks one of those is reported for it.
    if (basic_count > model.alpha_moments_count) {
        r.fail("alpha_index_basic_count exceeds alpha_moments_count");
    }
}

}  // namespace

void read_index_rows(std::istream& in, const std::string& path, const std::string& name,
                     std::int32_t count, std::vector<std::array<std::int32_t, 4>>& rows) {
    Mlip2Reader(in, path).rows(name, count, rows);
}

void load_official_mtp_model(OfficialMtpModel& model, const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::invalid_argument("invalid MLIP-2 MTP potential '" + path + "': cannot open file");
    }
    in.imbue(std::locale::classic());

    in >> std::ws;
    const int first = in.peek();
    if (first == '{' || first == '[') {
        model.mlip4 = true;
        auto native = std::make_shared<NativeMtp4Model>();
        read_mlip4_potential(*native, path);
        model.native_model = native;
        model.species_count = native->species_count;
        model.min_dist = native->mindist;
        model.max_dist = native->maxdist;
        model.radial_basis_size = native->basis_size;
        model.radial_funcs_count = native->radial_funcs_count;
        model.radial_basis_type = native->radial_basis_type;
        return;
    }
    in.clear();
    in.seekg(0);
    read_mlip2(model, in, path);
}

}  // namespace veltrane::mtp
