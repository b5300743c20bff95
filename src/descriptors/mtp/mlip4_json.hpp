// The JSON subset of MLIP-4 potential files: a small recursive-descent parser with byte offsets
// in its messages, and the typed accessors the potential reader uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::mtp4 {

// One JSON value. Object members are kept sorted by byte-wise key comparison, one per key: when
// a key repeats, its first value wins and later ones are parsed and discarded.
struct Mtp4Json {
    enum Kind : std::int32_t { null = 0, boolean_kind = 1, number_kind = 2, string_kind = 3, array = 4, object = 5 };
    Kind kind = null;
    bool boolean = false;
    double number = 0.0;  // always finite
    std::string text;     // escapes resolved
    std::vector<Mtp4Json> items;
    std::vector<std::pair<std::string, Mtp4Json>> members;

    // The member `name`, or nullptr (also for values that are not objects).
    const Mtp4Json* find(std::string_view name) const;
    // The member `name`; missing: "MLIP-4 JSON is missing key '<name>'".
    const Mtp4Json& member(std::string_view name) const;
    // A finite number ("MLIP-4 JSON value is not a finite number").
    double as_finite() const;
    // A number with an exact int32 value ("... is not a finite number", "... is not an integer").
    std::int32_t as_int() const;
    const std::string& as_string() const;  // "MLIP-4 JSON value is not a string"
    bool as_bool() const;                  // "MLIP-4 JSON value is not a boolean"
    // The items of an array; any other kind has none.
    const std::vector<Mtp4Json>& elements() const;
};

// Arrays and objects nested deeper than this are refused: the parser recurses once per level,
// and a file of a million '[' must fail cleanly instead of exhausting the stack.
inline constexpr int max_json_depth = 1000;

// Parses one document (surrounding whitespace allowed). Errors are std::invalid_argument
// "invalid MLIP-4 JSON at byte <offset>: <detail>".
Mtp4Json parse_mlip4_json(std::string_view text);

}  // namespace veltrane::mtp4
