// The JSON subset of MLIP-4 potential files: a small recursive-descent parser with byte offsets
// in its messages, and the typed accessors the potential reader uses.
//
// The parse tree is flat, in document order (a container is followed by its whole subtree and
// knows where the subtree ends): nine bytes a value (a kind byte and an 8-byte payload), sized
// once from an upper bound on the number of values, with the texts of strings in one shared
// pool. A document of numbers costs less than its own text, instead of a heap object per value.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::mtp4 {

class Mtp4Document;

// One JSON value of a parsed document (a view: valid while its document lives). Object members
// are looked up by byte-wise key comparison, one per key: when a key repeats, its first value
// wins and later ones are parsed and ignored.
class Mtp4Json {
public:
    enum Kind : std::int32_t { null = 0, boolean_kind = 1, number_kind = 2, string_kind = 3, array = 4, object = 5 };

    Mtp4Json(const Mtp4Document& doc, std::uint32_t index) : doc_(&doc), index_(index) {}

    Kind kind() const;
    // Items of an array, members of an object; 0 for the other kinds.
    std::uint32_t size() const;
    // Item `i` of an array (i < size()).
    Mtp4Json item(std::uint32_t i) const;

    // The member `name`, or nothing (also for values that are not objects).
    std::optional<Mtp4Json> find(std::string_view name) const;
    // The member `name`; missing: "MLIP-4 JSON is missing key '<name>'".
    Mtp4Json member(std::string_view name) const;
    // A finite number ("MLIP-4 JSON value is not a finite number").
    double as_finite() const;
    // A number with an exact int32 value ("... is not a finite number", "... is not an integer").
    std::int32_t as_int() const;
    std::string_view as_string() const;  // "MLIP-4 JSON value is not a string"
    bool as_bool() const;                // "MLIP-4 JSON value is not a boolean"

    // The items of an array in order; any other kind has none.
    class Items {
    public:
        class iterator {
        public:
            using value_type = Mtp4Json;
            using difference_type = std::ptrdiff_t;
            iterator(const Mtp4Document& doc, std::uint32_t index, std::uint32_t left)
                : doc_(&doc), index_(index), left_(left) {}
            Mtp4Json operator*() const { return {*doc_, index_}; }
            iterator& operator++();
            bool operator==(const iterator& other) const { return left_ == other.left_; }
            bool operator!=(const iterator& other) const { return left_ != other.left_; }

        private:
            const Mtp4Document* doc_;
            std::uint32_t index_, left_;
        };
        Items(const Mtp4Document& doc, std::uint32_t first, std::uint32_t count)
            : doc_(&doc), first_(first), count_(count) {}
        iterator begin() const { return {*doc_, first_, count_}; }
        iterator end() const { return {*doc_, first_, 0}; }
        bool empty() const { return count_ == 0; }
        std::uint32_t size() const { return count_; }

    private:
        const Mtp4Document* doc_;
        std::uint32_t first_, count_;
    };
    Items elements() const;

private:
    const Mtp4Document* doc_;
    std::uint32_t index_;
};

// A parsed document: its nodes (a kind byte and an 8-byte payload each) and the pool of its
// string texts.
class Mtp4Document {
public:
    union Payload {
        double number;
        struct {
            std::uint32_t a;  // string: offset in the pool; container: one past its subtree; boolean
            std::uint32_t b;  // string: length in the pool; container: items or members
        } span;
    };
    static_assert(sizeof(Payload) == 8);

    Mtp4Json root() const { return {*this, 0}; }
    Mtp4Json::Kind kind(std::uint32_t index) const { return static_cast<Mtp4Json::Kind>(kinds_[index]); }
    const Payload& payload(std::uint32_t index) const { return payload_[index]; }
    // Index of the node after the subtree of node `index`.
    std::uint32_t after(std::uint32_t index) const {
        const Mtp4Json::Kind k = kind(index);
        return k == Mtp4Json::array || k == Mtp4Json::object ? payload_[index].span.a : index + 1;
    }
    std::string_view text(std::uint32_t index) const {
        return std::string_view(pool_).substr(payload_[index].span.a, payload_[index].span.b);
    }

private:
    friend class Mtp4Parser;
    std::vector<std::uint8_t> kinds_;
    std::vector<Payload> payload_;
    std::string pool_;
};

// Arrays and objects nested deeper than this are refused: the parser recurses once per level,
// and a file of a million '[' must fail cleanly instead of exhausting the stack.
inline constexpr int max_json_depth = 1000;

// Parses one document (surrounding whitespace allowed). Errors are std::invalid_argument
// "invalid MLIP-4 JSON at byte <offset>: <detail>"; a document of more than 2^32 - 1 values or
// string bytes is refused ("document too large").
Mtp4Document parse_mlip4_json(std::string_view text);

}  // namespace veltrane::mtp4
